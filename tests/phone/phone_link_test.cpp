// The phone stage against the stand-in phone (fake_adb) through the real
// command runner: the poll loop with its prompts and pauses (the pauses are
// recorded by the sleep hook instead of taken), and the pulls of the package
// files and the OBB file with the exact command lines the fake received. On
// both builds: the Windows one runs it under Wine, through cmd.exe, with the
// fake built as a Windows program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>  // dup, dup2, close: in mingw's C library as well

#include <algorithm>
#include <functional>
#include <sstream>

#include "driver/driver.h"
#include "phone/phone.h"
#include "phone/phone_link.h"
#include "support/fatal_capture.h"
#include "support/tree_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The expected prompts stand here in full and are compared with the whole captured output, so a
// change of one character in the program's wording has to be made here too. Each ends with its
// line end, since the tests join prompts, pauses and closing lines into one text.
const std::string AUTH = "Allow USB debugging: tap \"Allow\" on the phone's prompt.\n";
const std::string CONNECT =
    "Connect the Android phone by USB and turn on USB debugging\n"
    "(Settings > About phone > tap Build number 7 times, then Developer options > USB debugging).\n"
    "Waiting for the phone...\n";
const std::string CONNECTED = "Phone connected.\n";
const std::string SEVERAL =
    "More than one Android device is connected (another phone, an emulator or a wireless debugging connection).\n"
    "Unplug or close the others, or set ANDROID_SERIAL to this phone's serial number (\"adb devices\" lists them).\n";
const std::string OTHER_SERVER =
    "Another program's Android Debug Bridge is running and holds the connection to the phone.\n"
    "Close that program (a phone manager, an emulator, Android developer tools), or end its adb process.\n";
// Expected when the bridge tool's permission error says that the user is not in the group; the
// other permission errors tested below lead to UDEV instead.
const std::string GROUP =
    "This computer has no permission to use the phone's USB connection: your user\n"
    "is not in the group plugdev. Add yourself to the group with\n"
    "sudo usermod -aG plugdev $USER\n"
    "then log out and in again, and run the program again.\n";
const std::string UDEV =
    "This computer has no permission to use the phone's USB connection: no udev rule\n"
    "gives it to you. Install your system's Android udev rules (on Debian and Ubuntu\n"
    "the package android-sdk-platform-tools-common), or add a rule: find the phone's\n"
    "vendor id with lsusb (the four characters after \"ID\", before the colon), put\n"
    "this line into /etc/udev/rules.d/51-android.rules with XXXX replaced by it:\n"
    "SUBSYSTEM==\"usb\",ATTR{idVendor}==\"XXXX\",MODE=\"0660\",GROUP=\"plugdev\",TAG+=\"uaccess\"\n"
    "Then run sudo udevadm control --reload-rules, and plug the phone in again.\n";
const std::string RECOVERY =
    "The phone is in recovery mode, not started normally. Restart it: choose\n"
    "\"Reboot system now\" on its screen (the volume keys move, the power button\n"
    "chooses), then unlock it.\n";
const std::string SIDELOAD =
    "The phone is in sideload mode: it waits for an update from a computer.\n"
    "Restart it: cancel the update on its screen, choose \"Reboot system now\",\n"
    "then unlock it.\n";
const std::string RESCUE =
    "The phone is in rescue mode, not started normally. Restart it: choose\n"
    "\"Reboot system now\" (or \"Try again\") on its screen, then unlock it.\n";
const std::string BOOTLOADER =
    "The phone is in bootloader (fastboot) mode, not started normally. Restart it:\n"
    "choose \"Start\" with the volume keys and press the power button, then unlock it.\n";
// Expected when the state query already answers "device" but the package service does not, so the
// phone is connected and still not usable.
const std::string STARTING = "The phone is still starting; waiting for it...\n";
// A phone that has just gone offline gets CONNECT first. This text follows when it stays offline
// for some seconds, which the offline test below pins down.
const std::string OFFLINE = "The phone is connected but does not answer: unlock it, or unplug it and plug it in again\n";
// How the player clears ANDROID_SERIAL in this system's console.
const std::string CLEAR_SERIAL = std::string(PLAT_SEP) == "\\" ? "set ANDROID_SERIAL=" : "unset ANDROID_SERIAL";
// What record_pause prints for a pause of 1000 ms. Any other pause length between polls would
// print another number and fail the comparisons.
const std::string PAUSE = "[pause 1000]\n";
// The trailing slash matters twice: file names are appended to this text directly, and LS_CALL
// expects the listing command to carry it.
const std::string OBB_DIR = "/sdcard/Android/obb/com.quillhaven.velmoran/";

// The pauses land in standard output, so the captured text shows them in
// order with the prompts.
void record_pause(unsigned milliseconds) {
    // The program's pause length goes into the text, so the tests check how long each pause would
    // have been as well as where it falls.
    fprintf(stdout, "[pause %u]\n", milliseconds);
    // Flushed at once: child processes write straight to descriptor 1, and a mark still in the
    // stdio buffer would land after their output.
    fflush(stdout);
}

// Text as a scenario line holds it: the fake decodes backslash escapes.
std::string esc(const std::string& text) {
    // Doubles each backslash and leaves the rest alone, so a\b.apk is written as a\\b.apk and
    // decodes to the name meant. Windows paths need this as much as odd file names do.
    std::string out;
    for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// A count of zero gives an empty text.
std::string repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; i++) out += text;
    return out;
}

// The last two lines, or all when there are fewer.
Lines last_two(Lines lines) {
    if (lines.size() > 2) lines.erase(lines.begin(), lines.end() - 2);
    return lines;
}

// Line ends are dropped, and one at the end of the text adds no empty entry: "a\nb\n" gives two
// lines. An empty line in between stays as an empty entry, and an empty text gives no lines.
Lines split_lines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Set while a stage runs in the test process itself with its output in this
// file; a fatal stop there ends the whole test program, and this says why.
std::string stage_output_path;

// Runs as an exit handler. It writes to standard error because standard output still points into
// the capture file when a stage ends the process. An empty path means that no stage was running,
// which is the normal end of the program. The handler is registered from captured, after the
// global path string was constructed, so it runs before that string is destroyed.
void report_unexpected_stop() {
    if (stage_output_path.empty()) return;
    fprintf(stderr, "\nThe stage stopped the test program; it printed:\n%s\n", read_file(stage_output_path).c_str());
}

// Gives each test a temporary directory with three things in it: the scenario that tells the fake
// what to answer, a folder that plays the phone's file system, and the program's work directory.
// The fake's record of calls appears beside the scenario. A test that runs several cases removes
// such leftovers itself, since SetUp runs once per test and not once per case.
struct PhoneTest : ::testing::Test {
    // Has to stay the first member: the three paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    TempDir tmp;
    std::string scenario = tmp / "scenario.txt";
    fs::path phone = tmp.path / "phone";
    fs::path work = tmp.path / "work";

    void SetUp() override {
        // The options are global and the pull writes into them (apk_dir, obb_file), so values left
        // by one test would otherwise reach the next.
        memset(&setup_options, 0, sizeof setup_options);
        setup_options.no_pause = true;
        ASSERT_TRUE(format_into(setup_options.bridge_path, "%s", FAKE_ADB_PATH));
        fs::create_directories(work);
        ASSERT_TRUE(format_into(work_dir, "%s", work.string().c_str()));
        // The phone's shared storage is there, without the game's OBB folder.
        fs::create_directories(phone / "sdcard");
        // putenv is in both C libraries; POSIX keeps the text itself.
        static std::string setting;
        // The variable is static so that the text outlives this function and the fixture, as long
        // as the environment points to it.
        setting = "FAKE_ADB_SCENARIO=" + scenario;
        // Called again after each assignment: a longer path can move the string's buffer, and the
        // environment would be left pointing at the old one.
        putenv(const_cast<char*>(setting.c_str()));
        // The default for every test here. Tests that need time to pass replace it with a hook
        // that also moves the fake clock.
        plat_sleep_hook = record_pause;
    }
    // Both hooks are global. A fake clock left behind would stand still in the next test, because
    // record_pause does not advance it.
    void TearDown() override {
        plat_sleep_hook = nullptr;
        plat_monotonic_hook = nullptr;
    }

    // Without poll lines of its own the phone stays connected: the state
    // query that confirms an empty answer or a failed pull finds it.
    void write_scenario(const Lines& lines) {
        // The folder's path is escaped because on Windows it contains backslashes, which the fake
        // would decode.
        std::string text = "phone " + esc(phone.string()) + "\n";
        bool polls = false;
        for (const std::string& line : lines) {
            text += line + "\n";
            // rfind with position 0 tests for a beginning, so "poll device", "poll-stdout ..." and
            // "poll-stderr ..." each count as poll lines of the scenario's own.
            polls = polls || line.rfind("poll", 0) == 0;
        }
        if (!polls) text += "poll device\n";
        write_file(scenario, text);
    }
    // A file on the phone, by its remote path.
    void on_phone(const std::string& remote, const std::string& content) {
        // The leading '/' is cut off because joining an absolute path would replace the phone's
        // folder instead of extending it: "/data/app/x/base.apk" becomes data/app/x/base.apk below
        // it. So remote has to begin with one character that may be dropped, and a file that the
        // program asks for as "split.apk" is put here as "/split.apk".
        write_file(phone / remote.substr(1), content);
    }
    // One entry for each run of the fake, in order, with each argument in brackets. Comparing the
    // whole list also shows a call too many.
    Lines calls() const { return split_lines(read_file(scenario + ".calls")); }

    // Runs stage with standard output in a file and returns what it printed,
    // read in text mode: on Windows the stage and the fake end lines with
    // CR LF there.
    std::string captured(const std::function<void()>& stage) {
        std::string out_path = tmp / "stdout.txt";
        // Whatever the test program has buffered so far has to go out before the switch, or it
        // would appear in the stage's text.
        fflush(stdout);
        // Keeps a second descriptor for the real standard output, which the dup2 below would
        // otherwise close for good.
        int saved = dup(1);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Replacing descriptor 1 itself, and not just the stdio stream, also catches what child
        // processes print, such as the fake's line after a pull.
        dup2(fd, 1);
        close(fd);
        // The static initialiser runs once, so the handler is registered a single time however
        // many stages are captured.
        static bool reporting = atexit(report_unexpected_stop) == 0;
        (void)reporting;
        // Set just before the stage and cleared just after it, so the exit handler speaks up only
        // when the process ends in between.
        stage_output_path = out_path;
        stage();
        stage_output_path.clear();
        // Has to come before descriptor 1 is restored: text still in the buffer would otherwise go
        // to the console and be missing from the result.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::ifstream in(out_path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Expects stage to end the process through the fatal stop and returns
    // what it printed.
    std::string stopped(const std::function<void()>& stage) {
        // The path is not put into stage_output_path, because a stop is the expected result here.
        // The tests that use this function judge the run by the returned text and by files it
        // left, such as the call record, and not by the options in memory.
        std::string out_path = tmp / "stdout.txt";
        EXPECT_FATAL_STOP(stage(), out_path);
        std::ifstream in(out_path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The fake's rate and time are fixed, so just the path and the byte count vary. bytes has to
    // be the length of the content given to on_phone: "BASE" makes it 4.
    std::string pulled(const std::string& remote, size_t bytes) const {
        return remote + ": 1 file pulled, 0 skipped. 1.0 MB/s (" + std::to_string(bytes) + " bytes in 0.001s)\n";
    }
    // The real client's answer to a pull of a file that is not there.
    std::string missing(const std::string& remote) const {
        return "adb: error: remote object '" + remote + "' does not exist\n";
    }
    // Shows that remote and local path reach the tool as one argument each, whatever quoting the
    // command line needed on the way.
    std::string pull_call(const std::string& remote, const std::string& local) const {
        return std::string("[pull] [") + remote + "] [" + local + "]";
    }
    // The local target of a package file. It goes through fs::path so that it has the system's own
    // separators, as in the recorded command line.
    std::string apk(const std::string& base) const { return (work / "apk" / base).string(); }
    // The size query after a pull.
    std::string stat_call(const std::string& remote) const { return "[shell] [stat -c %s '" + remote + "']"; }
};

// After a failed pull, or an answer with nothing usable in it, this query tells a phone that is
// still there from one that was lost.
const std::string STATE_CALL = "[get-state]";
// The package service's answer that a ready phone's poll waits for.
const std::string PM_CALL = "[shell] [pm] [path] [com.quillhaven.velmoran]";

// ---------------------------------------------------------------------------
// wait_for_phone

using WaitTest = PhoneTest;

// The calls of count polls; the last one found the phone ready when ready
// is set, and asked for its package service.
Lines poll_calls(int count, bool ready = true) {
    // The server is started once, before the first poll. poll_calls(2) is the start, two state
    // queries and one package query; with ready false the package query is left out, as no state
    // query said "device".
    Lines lines = {"[start-server]"};
    for (int i = 0; i < count; i++) lines.push_back("[get-state]");
    if (ready) lines.push_back(PM_CALL);
    return lines;
}

// A prompt is printed when the answer calls for another prompt than the poll before, and a pause
// follows each poll that does not find the phone ready. In the second case the six polls give five
// pauses, and AUTH appears twice because the unplugged phone stood in between.
TEST_F(WaitTest, PromptsOncePerChangeAndPausesOnlyAfterPollsThatMissThePhone) {
    struct Case {
        const char* what;
        Lines polls;
        std::string expected;
        int poll_count;
    };
    // The state is read from the beginning of the answer: "devices everywhere" counts as ready,
    // while "List of devices attached" does not. In the third case three different answers call
    // for the same prompt, so CONNECT is printed once for three pauses.
    const std::vector<Case> cases = {
        {"ready at the first poll", {"poll device"}, CONNECTED, 1},
        {"unauthorised, unplugged, unauthorised again",
         {"poll unauthorized 2", "poll none 2", "poll unauthorized", "poll device"},
         AUTH + PAUSE + PAUSE + CONNECT + PAUSE + PAUSE + AUTH + PAUSE + CONNECTED, 6},
        {"texts that mention a device elsewhere than at the start",
         {"poll none", "poll-stdout List of devices attached\\n", "poll offline", "poll device"},
         CONNECT + repeat(PAUSE, 3) + CONNECTED, 4},
        {"an empty text, then a text that begins with device and goes on",
         {"poll-stdout ", "poll-stdout devices everywhere"}, CONNECT + PAUSE + CONNECTED, 2},
        {"unauthorized is tested before device", {"poll-stdout device unauthorized\\n", "poll device"},
         AUTH + PAUSE + CONNECTED, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one directory. The call record would otherwise still hold the last
        // case's calls, and the poll lines have to start from the first one again.
        fs::remove(scenario + ".calls");
        fs::remove(scenario + ".polls");
        write_scenario(c.polls);
        EXPECT_EQ(captured(wait_for_phone), c.expected);
        EXPECT_EQ(calls(), poll_calls(c.poll_count));
    }
}

// A scenario line's text: the fake decodes \n.
std::string scenario_text(const std::string& text) {
    // esc comes first, so that the backslash written for a line end is not doubled afterwards. A
    // real line end would split the answer over two scenario lines.
    std::string out;
    for (char c : esc(text)) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Each answer is given for one poll and followed by a ready phone, so a case costs two polls and
// one pause, and its output differs from the others in the prompt alone.
TEST_F(WaitTest, EachAnswerOfTheBridgeToolGetsThePromptOfWhatItSays) {
    // The real client's texts (adb 29), on its error output.
    struct Case {
        const char* what;
        std::string answer;
        std::string prompt;
    };
    // The three permission texts differ in small words: "user in plugdev group" and "user is in
    // the plugdev group" leave the udev rules as the cause, while "user zoe is not in the plugdev
    // group" means the group. A test for the group's name alone would mix them up.
    const std::vector<Case> cases = {
        {"no phone", "error: no devices/emulators found\n", CONNECT},
        {"an offline phone", "error: device offline\n", CONNECT},
        {"a text the program does not know", "error: closed\n", CONNECT},
        {"unauthorised", "error: device unauthorized.\nOtherwise check for a confirmation dialog on your device.\n", AUTH},
        {"a second device", "error: more than one device/emulator\n", SEVERAL},
        {"a server of another version that holds the port",
         "adb server version (40) doesn't match this client (41); killing...\n"
         "ADB server didn't ACK\n* failed to start daemon\nerror: cannot connect to daemon\n",
         OTHER_SERVER},
        {"a server that cannot be reached", "error: cannot connect to daemon at tcp:5037: Connection refused\n",
         OTHER_SERVER},
        {"a server that cannot start", "* failed to start daemon\n", OTHER_SERVER},
        {"no permission for the USB device: no udev rule",
         "error: insufficient permissions for device: user in plugdev group; are your udev rules wrong?\n"
         "See [http://developer.android.com/tools/device.html] for more information\n",
         UDEV},
        {"no permission for the USB device: missing udev rules",
         "error: insufficient permissions for device: missing udev rules? user is in the plugdev group\n", UDEV},
        {"no permission for the USB device: not in the group",
         "error: insufficient permissions for device: user zoe is not in the plugdev group\n", GROUP},
        {"a state word on the way to device", "offline\n", CONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(scenario + ".calls");
        fs::remove(scenario + ".polls");
        write_scenario({"poll-stderr " + scenario_text(c.answer), "poll device"});
        EXPECT_EQ(captured(wait_for_phone), c.prompt + PAUSE + CONNECTED);
        EXPECT_EQ(calls(), poll_calls(2));
    }
    // Each prompt once per change of the answer.
    fs::remove(scenario + ".calls");
    fs::remove(scenario + ".polls");
    // Five polls and four pauses. The second "several" in a row prints nothing, but the later one
    // prompts anew, as the server's answer stood in between.
    write_scenario({"poll several 2", "poll-stderr * failed to start daemon\\n", "poll several", "poll device"});
    EXPECT_EQ(captured(wait_for_phone), SEVERAL + PAUSE + PAUSE + OTHER_SERVER + PAUSE + SEVERAL + PAUSE + CONNECTED);
}

// The clock of the ten-minute limit: each poll with its pause takes 1.5 s.
uint64_t fake_clock;
// Stands in for the monotonic clock, in milliseconds. It moves only when one of the pause hooks
// below moves it, or a test sets it.
uint64_t read_fake_clock() { return fake_clock; }
void slow_pause(unsigned milliseconds) {
    record_pause(milliseconds);
    // The extra 500 ms stand for the time that the poll itself takes, so a pause of 1000 ms moves
    // the clock by 1500.
    fake_clock += milliseconds + 500;
}

TEST_F(WaitTest, TenMinutesAfterTheFirstPollEndTheWaitBeforeTheBudget) {
    // A start other than zero shows that the limit counts from the first poll. The 400 rounds of
    // 1500 ms make 600,000 ms and end at 607,000; counted from zero, the wait would already end
    // after 396 pauses.
    fake_clock = 7000;
    plat_monotonic_hook = read_fake_clock;
    plat_sleep_hook = slow_pause;
    write_scenario({"poll several"});
    // 400 polls of 1.5 s: ten minutes after the first poll the 400th pause ends.
    EXPECT_EQ(stopped(wait_for_phone),
              SEVERAL + repeat(PAUSE, 400) +
                  "\nERROR: more than one Android device stayed connected for 10 minutes: unplug the others, or set "
                  "ANDROID_SERIAL to the phone's serial number, and run again\n");
    // No 401st query: the time is looked at after the pause and before the next poll. The budget
    // of 600 polls is not used up by then.
    EXPECT_EQ(calls(), poll_calls(400, false));
}

// Five minutes a poll: the wait ends after its second pause.
void five_minute_pause(unsigned milliseconds) {
    record_pause(milliseconds);
    // The clock moves by 300,000 ms whatever pause was asked for. Two pauses make exactly 600,000
    // ms, so the wait has to count the limit as reached at equality.
    fake_clock += 5 * 60 * 1000;
}

// The scenario's answer stays the same for the whole wait, so each case expects its prompt once,
// two pauses, and a closing line that fits the last state seen. The serial's name and an unknown
// state word are taken out of the answer into the text, and the "\r" after "rescue" must not
// become part of the word.
TEST_F(WaitTest, EachStateGetsItsPromptOnceAndTheClosingLineOfTheLastOne) {
    struct Case {
        const char* what;
        Lines scenario;
        std::string prompt;
        std::string closing;
    };
    const std::vector<Case> cases = {
        {"no phone", {"poll none"}, CONNECT, "no phone found within 10 minutes"},
        {"unauthorised", {"poll unauthorized"}, AUTH,
         "the phone did not allow USB debugging within 10 minutes: unlock it, tap \"Allow\" on its prompt, and run "
         "again"},
        {"two devices", {"poll several"}, SEVERAL,
         "more than one Android device stayed connected for 10 minutes: unplug the others, or set ANDROID_SERIAL to "
         "the phone's serial number, and run again"},
        {"not in the group",
         {"poll-stderr error: insufficient permissions for device: user zoe is not in the plugdev group\\n"}, GROUP,
         "no permission to use the phone's USB connection for 10 minutes: add yourself to the group plugdev (sudo "
         "usermod -aG plugdev $USER), log out and in again, and run again"},
        {"no udev rule",
         {"poll-stderr error: insufficient permissions for device: user in plugdev group; are your udev rules "
          "wrong?\\n"},
         UDEV,
         "no permission to use the phone's USB connection for 10 minutes: add a udev rule for the phone, plug it in "
         "again, and run again"},
        {"another program's server", {"poll-stderr * failed to start daemon\\nerror: cannot connect to daemon\\n"},
         OTHER_SERVER,
         "another program's Android Debug Bridge held the connection for 10 minutes: close that program and run "
         "again"},
        {"a serial that names no connected device", {"poll-stderr error: device 'R58M12345AB' not found\\n"},
         "ANDROID_SERIAL names the device R58M12345AB, which is not connected.\n"
         "Connect that device, or clear the setting (" + CLEAR_SERIAL + ")\n"
         "or set it to the phone's serial number (\"adb devices\" lists them),\n"
         "and run the program again.\n",
         "the device R58M12345AB that ANDROID_SERIAL names was not found within 10 minutes: connect it, or clear "
         "ANDROID_SERIAL (" + CLEAR_SERIAL + "), and run again"},
        {"recovery", {"poll-stdout recovery\\n"}, RECOVERY,
         "the phone stayed in recovery mode for 10 minutes: restart it normally, unlock it, and run again"},
        {"sideload", {"poll-stdout sideload\\n"}, SIDELOAD,
         "the phone stayed in sideload mode for 10 minutes: restart it normally, unlock it, and run again"},
        {"rescue", {"poll-stdout rescue\\r\\n"}, RESCUE,
         "the phone stayed in rescue mode for 10 minutes: restart it normally, unlock it, and run again"},
        {"bootloader", {"poll-stdout bootloader\\n"}, BOOTLOADER,
         "the phone stayed in bootloader mode for 10 minutes: restart it normally, unlock it, and run again"},
        {"a state word the program does not know", {"poll-stdout host\\n"},
         "The phone is in the state \"host\", not started normally. Restart it (hold the\n"
         "power button and choose Restart), then unlock it.\n",
         "the phone stayed in host mode for 10 minutes: restart it normally, unlock it, and run again"},
        {"a package service that is not up", {"poll device", "pm cmd: Can't find service: package"}, STARTING,
         "the phone did not finish starting within 10 minutes: unlock it, wait for its home screen, and run again"},
    };
    plat_monotonic_hook = read_fake_clock;
    plat_sleep_hook = five_minute_pause;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case measures its ten minutes from here, so the stop always falls after the second
        // pause.
        fake_clock = 0;
        fs::remove(scenario + ".calls");
        fs::remove(scenario + ".polls");
        write_scenario(c.scenario);
        EXPECT_EQ(stopped(wait_for_phone), c.prompt + PAUSE + PAUSE + "\nERROR: " + c.closing + "\n");
        Lines expected = {"[start-server]", "[get-state]", "[get-state]"};
        // When the state query says "device", the same poll goes on to ask for the package
        // service, so each of the two polls makes two calls instead of one.
        if (c.scenario[0] == "poll device") expected = {"[start-server]", "[get-state]", PM_CALL, "[get-state]", PM_CALL};
        EXPECT_EQ(calls(), expected);
    }
}

// Offline is treated by how long it lasts. With polls 1.5 s apart the first four, at 0 to 4.5 s,
// leave CONNECT standing, and the fifth, at 6 s, brings OFFLINE. With five minutes between polls
// the second one already does. The time counts in the same way when the state query succeeds and
// the package query is the one that says offline.
TEST_F(WaitTest, APhoneThatStaysOfflineIsNamedAfterAFewSeconds) {
    // Offline for a moment while its connection is set up, a phone gets the
    // connect prompt; one that stays offline, at the state query or at the
    // package service's, gets a prompt and a closing line of its own.
    const std::string closing =
        "\nERROR: the phone was connected but did not answer for 10 minutes: unlock it, unplug it and plug it in "
        "again, or restart it, and run again\n";
    struct Case {
        const char* what;
        Lines scenario;
        void (*pause)(unsigned milliseconds);
        // Chooses how the stage is run below: a fatal stop under captured would end the whole test
        // program, and a return under stopped would fail the expectation.
        bool stops;
        std::string expected;
        Lines calls;
    };
    const Lines offline_polls = {"[start-server]", "[get-state]", "[get-state]"};
    const Lines offline_checks = {"[start-server]", "[get-state]", PM_CALL, "[get-state]", PM_CALL};
    const std::vector<Case> cases = {
        {"offline for the whole wait", {"poll offline"}, five_minute_pause, true,
         CONNECT + PAUSE + OFFLINE + PAUSE + closing, offline_polls},
        {"offline at the package service's query", {"poll device", "pm-stderr error: device offline\\n"},
         five_minute_pause, true, CONNECT + PAUSE + OFFLINE + PAUSE + closing, offline_checks},
        // Polls 1.5 s apart: the fifth is 6 s after the first.
        {"offline for six seconds, then ready", {"poll offline 6", "poll device"}, slow_pause, false,
         CONNECT + repeat(PAUSE, 4) + OFFLINE + PAUSE + PAUSE + CONNECTED, poll_calls(7)},
    };
    plat_monotonic_hook = read_fake_clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_clock = 0;
        // Replaces the hook from SetUp for this case; both hooks used here advance the clock that
        // read_fake_clock returns.
        plat_sleep_hook = c.pause;
        fs::remove(scenario + ".calls");
        fs::remove(scenario + ".polls");
        write_scenario(c.scenario);
        EXPECT_EQ(c.stops ? stopped(wait_for_phone) : captured(wait_for_phone), c.expected);
        EXPECT_EQ(calls(), c.calls);
    }
}

// The last poll that the budget allows still counts: 599 misses with their pauses, then a ready
// phone at the 600th. No fake clock is set and the recorded pauses take no time, so the number of
// polls is the bound here and not the ten minutes.
TEST_F(WaitTest, ReadyAtTheLastPollOfTheBudget) {
    write_scenario({"poll none 599", "poll device"});
    EXPECT_EQ(captured(wait_for_phone), CONNECT + repeat(PAUSE, 599) + CONNECTED);
    EXPECT_EQ(calls(), poll_calls(600));
}

// The 600th poll is followed by a pause like the others, and the stop comes after that pause,
// without another query.
TEST_F(WaitTest, NoPhoneStopsAfterSixHundredPollsAndPauses) {
    write_scenario({"poll none"});
    EXPECT_EQ(stopped(wait_for_phone),
              CONNECT + repeat(PAUSE, 600) + "\nERROR: no phone found within 10 minutes\n");
    // Joined, so that a difference in the long list shows as a diff.
    std::string got, want;
    for (const std::string& line : calls()) got += line + "\n";
    for (const std::string& line : poll_calls(600, false)) want += line + "\n";
    EXPECT_EQ(got, want);
}

// Covers a path where nothing exists and one that is a directory. Both stop before any prompt or
// pause, as waiting would not make the tool appear.
TEST_F(WaitTest, ABridgeToolThatCannotBeStartedStopsAtOnce) {
    write_scenario({"poll device"});
    for (const fs::path& tool : {fs::path(tmp / "no-such-adb"), tmp.path}) {
        SCOPED_TRACE(tool.string());
        ASSERT_TRUE(format_into(setup_options.bridge_path, "%s", tool.string().c_str()));
        EXPECT_EQ(stopped(wait_for_phone),
                  "\nERROR: the bridge tool " + tool.string() + " cannot be started: check the path given with --adb\n");
    }
    // The fake writes this record whenever it runs, so its absence shows that no other bridge tool
    // was used in place of the one given.
    EXPECT_FALSE(fs::exists(scenario + ".calls"));
}

// ---------------------------------------------------------------------------
// pull_game_files: the package files

using PullTest = PhoneTest;

// The stand-in phone's OBB files are text; a supported one begins "OBB".
bool obb_supported(const char* path) { return read_file(path).rfind("OBB", 0) == 0; }
// The phone's path of the OBB that the last pull left in obb_file.
char obb_remote[REMOTE_OBB_CAP];
// The package check's view: the files of the folder it was given, sorted.
Lines checked_apks;
// Handed to the pull as its package check. It clears the list first, so that it holds the last
// call's view alone, and sorts it because a directory iterator gives entries in no fixed order.
void check_apks(const char* apk_dir) {
    checked_apks.clear();
    for (const auto& entry : fs::directory_iterator(fs::u8path(apk_dir))) {
        checked_apks.push_back(entry.path().filename().u8string());
    }
    std::sort(checked_apks.begin(), checked_apks.end());
}
// Wraps the call in a function without parameters, which captured and stopped can take. The chosen
// OBB's path on the phone is left in obb_remote.
void pull() { pull_game_files(obb_supported, check_apks, obb_remote); }

// The first call of a pull, before the package list. Its report supplies the version line to print
// and the version code that guides the choice of the OBB.
const std::string VERSION_CALL = "[shell] [dumpsys] [package] [com.quillhaven.velmoran]";
const std::string LS_CALL = "[shell] [ls] [" + OBB_DIR + "]";
// The look at the shared storage after an OBB folder that is not there.
const std::string STORAGE_CALL = "[shell] [ls] [/sdcard/]";
const std::string NOT_INSTALLED = "\nERROR: Velmoran (com.quillhaven.velmoran) is not installed on this phone\n";

TEST_F(PullTest, PullsEveryListedPackageInOrderAndTheCurrentMainObbEachCheckedForSize) {
    const std::string dir = "/data/app/~~Xq1w==/com.quillhaven.velmoran-Zk9a==/";
    on_phone(dir + "base.apk", "BASE");
    on_phone(dir + "split_config.arm64_v8a.apk", "LIBS!");
    on_phone(dir + "split_assets.apk", "ASSETS");
    on_phone(OBB_DIR + "main.7.com.quillhaven.velmoran.obb", "OBB7");
    on_phone(OBB_DIR + "main.9.com.quillhaven.velmoran.obb", "OBB9");
    on_phone(OBB_DIR + "patch.7.com.quillhaven.velmoran.obb", "PATCH");
    write_scenario({
        "dumpsys     versionCode=70 minSdk=24 targetSdk=34",
        "dumpsys     versionName=2.1.0",
        "pm package:" + dir + "base.apk\\r",
        "pm package:" + dir + "split_config.arm64_v8a.apk\\r",
        "pm package:" + dir + "split_assets.apk\\r",
    });
    // Filled in beforehand to show that an OBB found on the phone replaces the value from the
    // command line.
    ASSERT_TRUE(format_into(setup_options.obb_file, "%s", "/given/on/the/command/line.obb"));

    std::string obb = (work / "main.9.com.quillhaven.velmoran.obb").string();
    EXPECT_EQ(captured(pull),
              "Installed game:     versionName=2.1.0\n"
              "Copying base.apk ...\n" + pulled(dir + "base.apk", 4) +
              "Copying split_config.arm64_v8a.apk ...\n" + pulled(dir + "split_config.arm64_v8a.apk", 5) +
              "Copying split_assets.apk ...\n" + pulled(dir + "split_assets.apk", 6) +
              "Copying main.9.com.quillhaven.velmoran.obb (radio) ...\n" +
              pulled(OBB_DIR + "main.9.com.quillhaven.velmoran.obb", 4));
    EXPECT_EQ(calls(), (Lines{VERSION_CALL, PM_CALL,
                              pull_call(dir + "base.apk", apk("base.apk")), stat_call(dir + "base.apk"),
                              pull_call(dir + "split_config.arm64_v8a.apk", apk("split_config.arm64_v8a.apk")),
                              stat_call(dir + "split_config.arm64_v8a.apk"),
                              pull_call(dir + "split_assets.apk", apk("split_assets.apk")),
                              stat_call(dir + "split_assets.apk"), LS_CALL,
                              pull_call(OBB_DIR + "main.9.com.quillhaven.velmoran.obb", obb),
                              stat_call(OBB_DIR + "main.9.com.quillhaven.velmoran.obb")}));
    EXPECT_STREQ(setup_options.apk_dir, (work / "apk").string().c_str());
    EXPECT_STREQ(setup_options.obb_file, obb.c_str());
    // The package check saw every package file.
    EXPECT_EQ(checked_apks, (Lines{"base.apk", "split_assets.apk", "split_config.arm64_v8a.apk"}));
    // The complete content of the work directory, so a leftover or an additional file would fail
    // this as well.
    EXPECT_EQ(listing(work), (Lines{"apk/", "apk/base.apk=BASE", "apk/split_assets.apk=ASSETS",
                                    "apk/split_config.arm64_v8a.apk=LIBS!",
                                    "main.9.com.quillhaven.velmoran.obb=OBB9"}));
}

TEST_F(PullTest, AnAnswerIsReadToItsEndAndNoFurther) {
    // The package list lands in the buffer that held the longer version
    // report; past the list's last line, which has no line end, lies the
    // rest of the report, with a package mark of its own.
    on_phone("/data/app/x/base.apk", "B");
    // The file exists on the phone, so that a program that reads too far would pull it without an
    // error and be caught by the listing below.
    on_phone("/data/app/x/evil.apk", "E");
    // The report has to be the longer answer of the two for its tail to lie beyond the list's end;
    // the 40 filler characters place the second package mark well past it.
    write_scenario({"dumpsys     versionName=2.1.0 " + std::string(40, 'x') + " package:/data/app/x/evil.apk",
                    "pm-unended package:/data/app/x/base.apk"});
    EXPECT_EQ(captured(pull), "Installed game:     versionName=2.1.0 " + std::string(40, 'x') +
                                  " package:/data/app/x/evil.apk\n"
                                  "Copying base.apk ...\n" + pulled("/data/app/x/base.apk", 1));
    EXPECT_EQ(listing(work), (Lines{"apk/", "apk/base.apk=B"}));
}

// Text before the mark is skipped, as in "  01 package:/data/app/x/base.apk", and lines without a
// mark, the empty one included, name nothing. "split.apk" is passed to the tool exactly as it was
// listed.
TEST_F(PullTest, TakesTheRestOfALineAfterItsFirstPackageMark) {
    on_phone("/data/app/x/base.apk", "B");
    on_phone("/split.apk", "S");
    write_scenario({
        "pm WARNING: linker: unused DT entry",
        "pm   01 package:/data/app/x/base.apk",
        "pm package:split.apk",  // no '/': the whole path is the base name
        "pm ",
    });
    EXPECT_EQ(captured(pull), "Copying base.apk ...\n" + pulled("/data/app/x/base.apk", 1) +
                                             "Copying split.apk ...\n" + pulled("split.apk", 1));
    // The OBB folder is missing and the command line gave no OBB, so after the state query the
    // shared storage is looked at too. It is there, as SetUp made it, and the run ends without an
    // OBB.
    EXPECT_EQ(calls(), (Lines{VERSION_CALL, PM_CALL, pull_call("/data/app/x/base.apk", apk("base.apk")),
                              stat_call("/data/app/x/base.apk"), pull_call("split.apk", apk("split.apk")),
                              stat_call("split.apk"), LS_CALL, STATE_CALL, STORAGE_CALL}));
    EXPECT_STREQ(setup_options.obb_file, "");
}

// The state query after the failure finds the phone connected, since write_scenario adds "poll
// device". That is why the stop names the file instead of a lost connection. The third package
// gets neither a copying line nor a call.
TEST_F(PullTest, AFailingPullStopsWithItsBaseNameAndNothingAfterItIsPulled) {
    on_phone("/data/app/x/base.apk", "B");
    on_phone("/data/app/x/split_assets.apk", "A");
    on_phone("/data/app/x/split_config.arm64_v8a.apk", "L");
    write_scenario({"pm package:/data/app/x/base.apk", "pm package:/data/app/x/split_assets.apk",
                    "pm package:/data/app/x/split_config.arm64_v8a.apk",
                    "fail-pull /data/app/x/split_assets.apk"});
    EXPECT_EQ(stopped(pull),
              "Copying base.apk ...\n" + pulled("/data/app/x/base.apk", 1) +
                  "Copying split_assets.apk ...\n" + missing("/data/app/x/split_assets.apk") +
                  "\nERROR: could not copy split_assets.apk from the phone\n");
    EXPECT_EQ(calls(), (Lines{VERSION_CALL, PM_CALL, pull_call("/data/app/x/base.apk", apk("base.apk")),
                              stat_call("/data/app/x/base.apk"),
                              pull_call("/data/app/x/split_assets.apk", apk("split_assets.apk")), STATE_CALL}));
    EXPECT_EQ(listing(work), (Lines{"apk/", "apk/base.apk=B"}));
}

// The base name has to be usable as a local file name, and the whole remote path as a quoted
// argument on both systems. A good package stands first in each case, which shows that names are
// checked as their turn comes: base.apk is copied, then the run stops without a pull or a state
// query for the bad one.
TEST_F(PullTest, UnsafeTextFromThePhoneStopsBeforeItsCopyingLine) {
    struct Case {
        std::string remote;
        std::string base;
    };
    const std::vector<Case> cases = {
        {"/data/app/x/sp\"lit.apk", "sp\"lit.apk"},   // would end the quoted argument
        {"/data/app/x/50%.apk", "50%.apk"},            // would be expanded on Windows
        {"/data/%TEMP%/x/split.apk", "split.apk"},     // the same, outside the base name
        {"/data/app/x/a\\b.apk", "a\\b.apk"},          // a separator on Windows
        {"/data/app/x/c:split.apk", "c:split.apk"},    // a drive or a stream
        {"/data/app/x/..", ".."},
        {"/data/app/x/.", "."},
        {"/data/app/x/", ""},  // a directory: the pull would copy all of it
        {"", ""},
    };
    on_phone("/data/app/x/base.apk", "B");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        fs::remove(scenario + ".calls");
        // Takes away the last case's copy of base.apk, so each case starts without a package
        // folder.
        fs::remove_all(work / "apk");
        write_scenario({"pm package:/data/app/x/base.apk", "pm package:" + esc(c.remote)});
        EXPECT_EQ(stopped(pull), "Copying base.apk ...\n" + pulled("/data/app/x/base.apk", 1) +
                                                "\nERROR: could not copy " + c.base + " from the phone\n");
        EXPECT_EQ(calls(), (Lines{VERSION_CALL, PM_CALL, pull_call("/data/app/x/base.apk", apk("base.apk")),
                                  stat_call("/data/app/x/base.apk")}));
    }
}

TEST_F(PullTest, ABaseNameThatDoesNotFitTheLocalPathStopsBeforeItsCopyingLine) {
    std::string deep = (tmp.path / "w").string();
    // Pads the directory to exactly 249 characters: the part already there, one separator, and as
    // many 'd' as are left. The size is read before anything is appended. The temporary path has
    // to be short enough to leave room for this.
    deep += PLAT_SEP + std::string(249 - deep.size() - 1, 'd');
    fs::create_directories(deep);
    ASSERT_TRUE(format_into(work_dir, "%s", deep.c_str()));
    // The local target is "<work>/apk/<base>": 259 characters fit, 260 do not.
    std::string fits(259 - (deep.size() + 5), 'f');
    std::string cut = fits + "c";
    on_phone("/x/" + fits, "F");
    on_phone("/x/" + cut, "C");
    write_scenario({"pm package:/x/" + fits, "pm package:/x/" + cut});
    std::string target = deep + PLAT_SEP "apk" PLAT_SEP + fits;
    ASSERT_EQ(target.size(), 259u);
    EXPECT_EQ(stopped(pull), "Copying " + fits + " ...\n" + pulled("/x/" + fits, 1) +
                                            "\nERROR: could not copy " + cut + " from the phone\n");
    // The name that is one character too long never reaches the tool, so the list ends with the
    // size query of the one that fits.
    EXPECT_EQ(calls(), (Lines{VERSION_CALL, PM_CALL, pull_call("/x/" + fits, target), stat_call("/x/" + fits)}));
}

TEST_F(PullTest, NoPackageMarkMeansTheGameIsNotInstalled) {
    write_scenario({"dumpsys Unable to find package: com.quillhaven.velmoran"});
    // The version filter keeps only versionName lines, so nothing is printed
    // for the version.
    EXPECT_EQ(stopped(pull), NOT_INSTALLED);
    // The empty answer is believed once the phone is seen to be there.
    EXPECT_EQ(calls(), (Lines{VERSION_CALL, PM_CALL, STATE_CALL}));
    // The folder for the packages is not made before the list has named at least one.
    EXPECT_FALSE(fs::exists(work / "apk"));
}

// A phone that the bridge tool lost: a failed pull, or an empty package list,
// is confirmed with the state query, whose answer names the cause.
TEST_F(PullTest, APhoneLostDuringTheCopyIsSaidToBeGoneWithItsCause) {
    // The fake prints the same line for a failed pull whatever the cause, so the difference
    // between these stops has to come from the state query that follows it.
    const std::string gone = "\nERROR: the phone was disconnected during the copy: reconnect it and run again\n";
    struct Case {
        const char* what;
        Lines scenario;
        std::string stop;
        bool pulled;  // base.apk was pulled before the failure
        // False where the answer to the package query already shows that the service or the phone
        // is gone; no state query is expected then, and the default "poll device" goes unused.
        bool asks_state = true;  // the state query tells what became of the phone
    };
    const std::vector<Case> cases = {
        {"unplugged during a pull", {"fail-pull /data/app/x/base.apk", "poll none"}, gone, true},
        {"offline during a pull", {"fail-pull /data/app/x/base.apk", "poll offline"}, gone, true},
        {"a second device during a pull",
         {"fail-pull /data/app/x/base.apk", "poll several"},
         "\nERROR: another Android device was connected during the copy: unplug it (or set ANDROID_SERIAL to the "
         "phone's serial number) and run again\n",
         true},
        {"another program's server during a pull",
         {"fail-pull /data/app/x/base.apk",
          "poll-stderr adb server version (40) doesn't match this client (41); killing...\\n"
          "* failed to start daemon\\nerror: cannot connect to daemon\\n"},
         "\nERROR: another program's Android Debug Bridge took over the connection during the copy: close that "
         "program and run again\n",
         true},
        {"an empty package list from a phone that is gone", {"poll none"}, gone, false},
        // The wait saw the package service up: the phone has restarted since.
        {"a restarted phone's package service not up", {"pm cmd: Can't find service: package"}, gone, false, false},
        {"a package service going down", {"pm Failure calling service package: Broken pipe (32)"}, gone, false, false},
        {"a phone offline at the package list", {"pm-stderr error: device offline\\n"}, gone, false, false},
    };
    on_phone("/data/app/x/base.apk", "B");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(scenario + ".calls");
        fs::remove(scenario + ".polls");
        fs::remove_all(work / "apk");
        Lines lines = c.scenario;
        // Without this line the package list is empty or an error, and the run has to stop before
        // any copying line.
        if (c.pulled) lines.push_back("pm package:/data/app/x/base.apk");
        write_scenario(lines);
        std::string copying = c.pulled ? "Copying base.apk ...\n" + missing("/data/app/x/base.apk") : "";
        EXPECT_EQ(stopped(pull), copying + c.stop);
        Lines expected = {VERSION_CALL, PM_CALL};
        if (c.pulled) expected.push_back(pull_call("/data/app/x/base.apk", apk("base.apk")));
        if (c.asks_state) expected.push_back(STATE_CALL);
        EXPECT_EQ(calls(), expected);
    }
}

// ---------------------------------------------------------------------------
// pull_game_files: the OBB file

using ObbTest = PhoneTest;

TEST_F(ObbTest, AMissingFolderLeavesTheCommandLineValue) {
    on_phone("/data/app/x/base.apk", "B");
    write_scenario({"pm package:/data/app/x/base.apk"});
    // The folder is not on the phone, so the user's own value has to survive. As an OBB was given,
    // the state query is the last call here; without one, the shared storage is looked at as well.
    ASSERT_TRUE(format_into(setup_options.obb_file, "%s", "/mine/main.1.obb"));
    // The shell's error line reaches the captured listing, matches nothing
    // and nothing of it reaches the console.
    EXPECT_EQ(captured(pull), "Copying base.apk ...\n" + pulled("/data/app/x/base.apk", 1));
    EXPECT_STREQ(setup_options.obb_file, "/mine/main.1.obb");
    Lines tail = last_two(calls());
    EXPECT_EQ(tail, (Lines{LS_CALL, STATE_CALL}));
}

// The order of choice: the installed version's file, then the newest below it, then the newest of
// all, and the first other usable name when none has a version. With version 1048 installed and
// 1050, 1039, 1045 and 1049 listed, 1045 is taken; with 1000 installed and 1050 and 1060 listed,
// 1060 is. Versions compare by value, so 01046 is the file of 1046.
TEST_F(ObbTest, TakesTheCurrentUsableMainObb) {
    struct Case {
        const char* what;
        Lines listed;
        std::string chosen;  // "" for none
        // Empty when the report gives no version code; then the highest version listed is taken.
        std::string version_code = "";  // in the package service's report
    };
    const std::vector<Case> cases = {
        {"only the first of several", {"main.2.obb", "main.1.obb"}, "main.2.obb"},
        {"the dot of main. counts for .obb", {"Main.1.obb", "main1.obb", "xmain.1.obb", "main.obb"}, "main.obb"},
        {"case-sensitive, .obb anywhere", {"main.1.OBB", "patch.1.obb", "main.1.obb.part"}, "main.1.obb.part"},
        {"unsafe names are passed over",
         {"main.a\"b.obb", "main.50%.obb", "main.c:d.obb", "main.e\\f.obb", "main.a/../../x.obb", "main.ok.obb"},
         "main.ok.obb"},
        {"nothing usable", {"main.a/../../x.obb", "patch.1.obb"}, ""},
        {"the highest version, wherever it is listed",
         {"main.1039.com.quillhaven.velmoran.obb", "main.1046.com.quillhaven.velmoran.obb",
          "main.999.com.quillhaven.velmoran.obb"},
         "main.1046.com.quillhaven.velmoran.obb"},
        {"a versioned name before any other",
         {"main.obb", "main.7.com.quillhaven.velmoran.obb.part", "main.7.com.quillhaven.velmoran.obb"},
         "main.7.com.quillhaven.velmoran.obb"},
        {"versions compare as numbers; of equals the first listed",
         {"main.9.com.quillhaven.velmoran.obb", "main.0010.com.quillhaven.velmoran.obb",
          "main.10.com.quillhaven.velmoran.obb"},
         "main.0010.com.quillhaven.velmoran.obb"},
        {"a number too big for any integer", {"main.7.com.quillhaven.velmoran.obb",
          "main.123456789012345678901234567890.com.quillhaven.velmoran.obb"},
         "main.123456789012345678901234567890.com.quillhaven.velmoran.obb"},
        {"no digits is no version", {"main.obb", "main..com.quillhaven.velmoran.obb"}, "main.obb"},
        {"the installed version's before newer and older ones",
         {"main.1050.com.quillhaven.velmoran.obb", "main.1039.com.quillhaven.velmoran.obb",
          "main.01046.com.quillhaven.velmoran.obb", "main.1047.com.quillhaven.velmoran.obb"},
         "main.01046.com.quillhaven.velmoran.obb", "1046"},
        {"without it the newest below it",
         {"main.1050.com.quillhaven.velmoran.obb", "main.1039.com.quillhaven.velmoran.obb",
          "main.1045.com.quillhaven.velmoran.obb", "main.1049.com.quillhaven.velmoran.obb", "main.obb"},
         "main.1045.com.quillhaven.velmoran.obb", "1048"},
        {"with none below it the newest",
         {"main.1050.com.quillhaven.velmoran.obb", "main.obb", "main.1060.com.quillhaven.velmoran.obb"},
         "main.1060.com.quillhaven.velmoran.obb", "1000"},
        {"a version code longer than any N",
         {"main.9.com.quillhaven.velmoran.obb", "main.10.com.quillhaven.velmoran.obb"},
         "main.10.com.quillhaven.velmoran.obb", "123456789012345678901"},
    };
    on_phone("/data/app/x/base.apk", "B");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(scenario + ".calls");
        // Removes what the last case pulled, so the listing below shows this case's files alone.
        // The next step makes the work directory again together with main.a.
        fs::remove_all(work);
        // With this directory present, "main.a/../../x.obb" in the work
        // directory would name a file beside it.
        fs::create_directories(work / "main.a");
        Lines lines = {"pm package:/data/app/x/base.apk"};
        if (!c.version_code.empty()) lines.push_back("dumpsys     versionCode=" + c.version_code + " minSdk=24");
        for (const std::string& name : c.listed) {
            lines.push_back("ls " + esc(name));
            // Every listed name exists on the phone, so a wrong choice would
            // be pulled (the traversal one lands outside the OBB folder).
            if (name.find_first_of("\"%:\\") == std::string::npos) on_phone(OBB_DIR + name, "OBB " + name);
        }
        write_scenario(lines);
        // The last case may have left its choice here, which would hide the case where nothing
        // usable is found.
        setup_options.obb_file[0] = 0;
        std::string out = captured(pull);
        Lines expected_calls = {VERSION_CALL, PM_CALL, pull_call("/data/app/x/base.apk", apk("base.apk")),
                                stat_call("/data/app/x/base.apk"), LS_CALL};
        Lines expected_files = {"apk/", "apk/base.apk=B", "main.a/"};  // sorted below
        std::string expected_out = "Copying base.apk ...\n" + pulled("/data/app/x/base.apk", 1);
        std::string local = (work / c.chosen).string();
        if (!c.chosen.empty()) {
            // A file holds "OBB " and its own name, so its size is 4 more than the name's length:
            // 14 bytes for main.2.obb. The listing then shows which file was really copied, not
            // just what it was called.
            expected_out += "Copying " + c.chosen + " (radio) ...\n" + pulled(OBB_DIR + c.chosen, 4 + c.chosen.size());
            expected_calls.push_back(pull_call(OBB_DIR + c.chosen, local));
            expected_calls.push_back(stat_call(OBB_DIR + c.chosen));
            expected_files.push_back(c.chosen + "=OBB " + c.chosen);
        } else {
            // Names were listed but none is usable, so the phone's state is asked for. The folder
            // is evidently there, and no look at the shared storage follows.
            expected_calls.push_back(STATE_CALL);
        }
        EXPECT_EQ(out, expected_out);
        EXPECT_EQ(calls(), expected_calls);
        // The chosen file may sort before or after main.a/: main.2.obb comes before it,
        // main.ok.obb after it.
        std::sort(expected_files.begin(), expected_files.end());
        EXPECT_EQ(listing(work), expected_files);
        EXPECT_STREQ(setup_options.obb_file, c.chosen.empty() ? "" : local.c_str());
        // Where the name with ".." would have led: work/main.a/../../x.obb is x.obb next to the
        // work directory.
        EXPECT_FALSE(fs::exists(tmp.path / "x.obb"));
    }
}

// A missing OBB folder is accepted, but an OBB that was listed and then cannot be copied ends the
// run, just as a package file does.
TEST_F(ObbTest, AFailingPullStopsTheRunWithTheObbsName) {
    on_phone("/data/app/x/base.apk", "B");
    write_scenario({"pm package:/data/app/x/base.apk", "ls main.3.obb", "fail-pull " + OBB_DIR + "main.3.obb"});
    EXPECT_EQ(stopped(pull),
              "Copying base.apk ...\n" + pulled("/data/app/x/base.apk", 1) + "Copying main.3.obb (radio) ...\n" +
                  missing(OBB_DIR + "main.3.obb") + "\nERROR: could not copy main.3.obb from the phone\n");
    Lines tail = last_two(calls());
    EXPECT_EQ(tail, (Lines{pull_call(OBB_DIR + "main.3.obb", (work / "main.3.obb").string()), STATE_CALL}));
}

TEST_F(ObbTest, ANameTooLongForTheLocalPathIsPassedOver) {
    std::string deep = (tmp.path / "w").string();
    deep += PLAT_SEP + std::string(200 - deep.size() - 2, 'd');
    fs::create_directories(deep);
    ASSERT_TRUE(format_into(work_dir, "%s", deep.c_str()));
    // This name stands first in the listing and has no version, so it would be the choice if its
    // path fitted. Unlike a package file with too long a name, an OBB is one candidate among
    // several and is passed over without a stop.
    std::string long_name = "main." + std::string(60, 'l') + ".obb";  // 200 + 1 + 69 > 259
    on_phone("/data/app/x/base.apk", "B");
    on_phone(OBB_DIR + "main.2.obb", "OBB2");
    write_scenario({"pm package:/data/app/x/base.apk", "ls " + long_name, "ls main.2.obb"});
    std::string out = captured(pull);
    // Cuts off the package file's part of the output and compares everything from the first OBB
    // line to the end.
    EXPECT_EQ(out.substr(out.find("Copying main")), "Copying main.2.obb (radio) ...\n" + pulled(OBB_DIR + "main.2.obb", 4));
    EXPECT_STREQ(setup_options.obb_file, (deep + PLAT_SEP "main.2.obb").c_str());
}

// ---------------------------------------------------------------------------
// The readers of the phone's and the bridge tool's answers

TEST(PhoneAnswers, SizesFromStatAndFromLs) {
    struct Case {
        const char* answer;
        bool told;
        uint64_t size;
    };
    // The answer has to end in a line that holds nothing but an unsigned number, with blanks
    // allowed around it. Earlier lines may hold anything, so 17 before 4219695 is ignored, but an
    // error line after a number makes the answer useless. The largest 64-bit value is still read,
    // and one more is refused instead of wrapping round.
    const std::vector<Case> stat_cases = {
        {"4096\n", true, 4096},
        {"0\r\n", true, 0},
        {"18446744073709551615\n", true, UINT64_MAX},
        {"18446744073709551616\n", false, 0},  // does not fit
        {"", false, 0},
        {"stat: '/x': No such file or directory\n", false, 0},
        {"/system/bin/sh: stat: inaccessible or not found\n", false, 0},
        {"12 34\n", false, 0},
        {"12\nerror: closed\n", false, 0},
        {"-5\n", false, 0},
        // The last line that is a number, after a linker's warnings; blanks
        // around it as wc gives them.
        {"WARNING: linker: /system/lib/libc.so: unused DT entry: type 0x6ffffffe arg 0x1234\n"
         "WARNING: linker: 3 more\n4219695\n", true, 4219695},
        {"WARNING: linker: unused DT entry\r\n4219695\r\n", true, 4219695},
        {"   4219695\n", true, 4219695},
        {"4219695 \t\n", true, 4219695},
        {"17\n4219695", true, 4219695},
        {"WARNING: linker: unused DT entry\n", false, 0},
        {"4219695 /sdcard/x.obb\n", false, 0},
    };
    for (const Case& c : stat_cases) {
        SCOPED_TRACE(c.answer);
        // None of the cases expects 7, so a reader that reports success without storing a size is
        // caught.
        uint64_t size = 7;
        EXPECT_EQ(phone_size_from_stat(c.answer, &size), c.told);
        if (c.told) {
            EXPECT_EQ(size, c.size);
        }
    }
    // The size is the number just before the date, and not the one in a fixed column: the link
    // count may be missing, and owner and group may be numbers themselves. In "1 10213 1078
    // 4219695 dec 24  2023" the month marks the date, so 4219695 is read. Without a date in a
    // known form nothing is read, even if a number stands in the right place.
    const std::vector<Case> ls_cases = {
        {"-rw-rw---- 1 u0_a123 ext_data_rw 209715200 2023-11-14 22:13 /sdcard/x.obb\n", true, 209715200},
        {"-rw-r--r--  1 root  root\t17 2024-01-01 00:00 /data/app/x/base.apk\r\n", true, 17},
        {"drwxrwx--x 2 u0 u0 4096 2023-11-14 22:13 /sdcard/x\n", false, 0},
        // toolbox, without the link count.
        {"-rw-r--r-- u0_a213 ext_data_rw 4219695 2024-03-02 18:44 /sdcard/x.obb\n", true, 4219695},
        // busybox, with the month's name; numbers in place of names (ls -ln).
        {"-rw-rw----    1 root     sdcard_r   4219695 Mar  2 18:44 /sdcard/x.obb\n", true, 4219695},
        {"-rw-rw---- 1 10213 1078 4219695 dec 24  2023 /sdcard/x.obb\n", true, 4219695},
        // The first line that begins with '-', after a linker's warnings.
        {"WARNING: linker: unused DT entry\r\n-rw-rw---- 1 a b 17 2024-01-01 00:00 x\r\n", true, 17},
        {"-rw-rw---- 1 a b 17 2024-01-01 00:00 x\n-rw-rw---- 1 a b 18 2024-01-01 00:00 y\n", true, 17},
        // No number before the date, or no date.
        {"-rw-rw---- 1 a b 2024-01-01 00:00 x\n", false, 0},
        {"-rw-rw---- 1 a b 17 yesterday x\n", false, 0},
        {"-rw-rw---- 1 a b 17 2024-1-01 00:00 x\n", false, 0},
        {"ls: /x: No such file or directory\n", false, 0},
        {"-rw 1 a b\n", false, 0},
        {"-rw 1 a b 99999999999999999999999 2024-01-01 x\n", false, 0},
        {"", false, 0},
    };
    for (const Case& c : ls_cases) {
        SCOPED_TRACE(c.answer);
        uint64_t size = 7;
        EXPECT_EQ(phone_size_from_ls(c.answer, &size), c.told);
        if (c.told) {
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST(PhoneAnswers, TheBridgeToolsOwnErrorLinesAndThePhonesShellLines) {
    // One such line anywhere in the answer is enough, as the warning before "error: closed" shows.
    for (const char* text : {"error: device offline\n", "adb: error: failed to get feature set: device offline\n",
                             "adb server version (40) doesn't match this client (41); killing...\n",
                             "* failed to start daemon\nerror: cannot connect to daemon\n",
                             "WARNING: linker: unused DT entry\r\nerror: closed\r\n"}) {
        EXPECT_TRUE(phone_bridge_error(text)) << text;
    }
    // Lines that come close but belong to the phone's shell. The match is case-sensitive and
    // starts at the beginning of a line, so "Error:" and an indented "error:" do not count, and
    // "adbd:" is not "adb:". An empty answer is no error line either.
    for (const char* text : {"", "ls: /sdcard/Android/obb/x/: No such file or directory\n",
                             "/system/bin/sh: stat: inaccessible or not found\n",
                             "Error: java.lang.SecurityException: Shell does not have permission\n",
                             "package:/data/app/x/base.apk\n", " error: indented\n", "adbd: not the client\n"}) {
        EXPECT_FALSE(phone_bridge_error(text)) << text;
    }
}

}  // namespace
