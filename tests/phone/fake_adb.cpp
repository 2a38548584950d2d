// fake_adb: a stand-in for the bridge tool itself, for what the real adb
// client cannot be made to do. The phone tests that meet the real client
// (test_phone_adb.py, with an emulated phone) cover the ready phone, the
// authorisation, the poll budget without a phone, the broken pulls, a phone
// gone between commands, pulls that end early or late in every size form,
// two devices, another program's server, the work profile, the missing OBB
// folder, the package path with spaces, a phone still starting, the modes,
// a wrong ANDROID_SERIAL, the choice of the OBB, the OBB folder listed in
// columns, refused or on a locked storage, the 64-bit check before the OBB
// and a phone offline for the whole wait. This fake stays for:
// - state answers the real client never gives: an empty text, "device"
//   followed by other text, "unauthorized" inside a text that begins with
//   "device", a text that mentions devices elsewhere than at its start;
// - a state sequence counted in polls rather than seconds: unauthorised,
//   unplugged, unauthorised again, and a phone that is ready exactly at the
//   600th poll; every answer the poll table knows, among them the two for no
//   permission on the USB device, which need a real USB device, and the
//   closing line of each;
// - an answer whose last line has no line end, in a buffer that held a
//   longer answer before;
// - the exact argument lists the program hands the tool (the record below),
//   which show that hostile text from the phone never reaches a command
//   line, and which copy of the tool ran (argv[0]) in the lookup and
//   download tests of test_bridge.py;
// - a phone whose shell reports errors on standard error with a nonzero
//   status (the shell_v2 form of a modern phone); the emulated phone speaks
//   the first, raw form, where both come in one stream and no status.
// It answers the bridge commands the setup uses with the real tool's texts,
// from a scenario file that the test writes, and records every call.
//
// FAKE_ADB_SCENARIO names the scenario file. Beside it the fake keeps
//   <scenario>.calls     one line per call: each argument as [arg]
//   <scenario>.programs  one line per call: argv[0] as the fake was started
//   <scenario>.polls     the number of get-state calls so far
//   <scenario>.server    present once the server was started
// Scenario lines (text after the first space; \n \r \t \\ are decoded):
//   phone DIR            the folder that stands for the phone's storage: the
//                        remote path /a/b is DIR/a/b
//   poll STATE [COUNT]   the answer of the next COUNT (default 1) get-state
//                        polls: device, unauthorized, none, several, offline;
//                        the last answer repeats, and without any the phone
//                        is missing
//   poll-stdout TEXT     one poll answered with TEXT on standard output
//   poll-stderr TEXT     one poll answered with TEXT on standard error
//   dumpsys TEXT         a line of "shell dumpsys package <game>"
//   pm TEXT              a line of "shell pm path <game>"
//   pm-unended TEXT      the last line of that answer, without a line end
//   pm-stderr TEXT       that answer on standard error instead, with status 1
//                        (the tool's own error: the phone went offline)
//   ls TEXT              a line of the OBB folder listing, in place of the
//                        phone folder's own listing
//   fail-pull REMOTE     a pull of REMOTE fails as for a vanished file
//   slow-pull MS         every pull waits MS milliseconds before it copies,
//                        as a slow USB link does
// The phone's shell answers "stat -c %s 'REMOTE'" with the size of the file
// that stands for REMOTE.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

const char GAME[] = "com.quillhaven.velmoran";

// Paths from the command line and the scenario are UTF-8 (on Windows by the
// UTF-8 manifest); std::filesystem reads a narrow string there in another
// code page unless it is told.
fs::path utf8_path(const std::string& text) { return fs::u8path(text); }

// One get-state answer.
struct Poll {
    std::string out;
    std::string err;
    int status;
};

struct Scenario {
    std::string path;
    fs::path phone;
    std::vector<Poll> polls;
    std::vector<std::string> dumpsys, pm, ls, failing_pulls;
    std::string pm_unended, pm_stderr;
    bool ls_given = false;
    unsigned pull_wait_ms = 0;
};

std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The real tool's answers to get-state for each state of the phone.
bool named_poll(const std::string& name, Poll* poll) {
    if (name == "device") {
        *poll = {"device\n", "", 0};
    } else if (name == "unauthorized") {
        *poll = {"",
                 "error: device unauthorized.\n"
                 "This adb server's $ADB_VENDOR_KEYS is not set\n"
                 "Try 'adb kill-server' if that seems wrong.\n"
                 "Otherwise check for a confirmation dialog on your device.\n",
                 1};
    } else if (name == "none") {
        *poll = {"", "error: no devices/emulators found\n", 1};
    } else if (name == "several") {
        *poll = {"", "error: more than one device/emulator\n", 1};
    } else if (name == "offline") {
        *poll = {"", "error: device offline\n", 1};
    } else {
        return false;
    }
    return true;
}

[[noreturn]] void broken(const std::string& why) {
    fprintf(stderr, "fake_adb: %s\n", why.c_str());
    exit(3);
}

Scenario load(const char* path) {
    Scenario s;
    s.path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) broken(std::string("cannot read the scenario ") + path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : decode(line.substr(space + 1));
        if (key == "phone") {
            s.phone = utf8_path(value);
        } else if (key == "poll") {
            size_t gap = value.find(' ');
            int count = gap == std::string::npos ? 1 : atoi(value.c_str() + gap + 1);
            Poll poll;
            if (!named_poll(value.substr(0, gap), &poll)) broken("unknown poll " + value);
            for (int i = 0; i < count; i++) s.polls.push_back(poll);
        } else if (key == "poll-stdout") {
            s.polls.push_back({value, "", 0});
        } else if (key == "poll-stderr") {
            s.polls.push_back({"", value, 1});
        } else if (key == "dumpsys") {
            s.dumpsys.push_back(value);
        } else if (key == "pm") {
            s.pm.push_back(value);
        } else if (key == "pm-unended") {
            s.pm_unended = value;
        } else if (key == "pm-stderr") {
            s.pm_stderr = value;
        } else if (key == "ls") {
            s.ls.push_back(value);
            s.ls_given = true;
        } else if (key == "fail-pull") {
            s.failing_pulls.push_back(value);
        } else if (key == "slow-pull") {
            s.pull_wait_ms = static_cast<unsigned>(atoi(value.c_str()));
        } else {
            broken("unknown scenario line " + line);
        }
    }
    return s;
}

// How long a record file may stay held by the previous call's process: on
// Windows it may still hold the file for a moment after its end, longer on a
// loaded machine under Wine. Between two tries the fake sleeps, so that a
// long wait costs no processor time.
constexpr std::chrono::seconds RECORD_WAIT(30);
constexpr unsigned RECORD_RETRY_MS = 5;

// Writes text to one of the record files (appended, or replacing it),
// retrying a failed open for up to RECORD_WAIT; a record that cannot be
// written stops the fake, so no call goes uncounted.

void write_record(const std::string& path, const std::string& text, std::ios::openmode mode) {
    auto deadline = std::chrono::steady_clock::now() + RECORD_WAIT;
    for (;;) {
        std::ofstream out(path, std::ios::binary | mode);
        if (out) {
            out << text;
            out.close();
            if (out) return;
        }
        if (std::chrono::steady_clock::now() > deadline) broken("cannot write " + path);
        plat_sleep_ms(RECORD_RETRY_MS);
    }
}

void append(const std::string& path, const std::string& text) { write_record(path, text, std::ios::app); }

void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) printf("%s\n", line.c_str());
}

fs::path on_phone(const Scenario& s, const std::string& remote) {
    size_t start = remote.find_first_not_of('/');
    return s.phone / (start == std::string::npos ? "" : remote.substr(start));
}

int get_state(const Scenario& s) {
    std::string counter = s.path + ".polls";
    long done = 0;
    auto deadline = std::chrono::steady_clock::now() + RECORD_WAIT;
    for (std::error_code ec; fs::exists(counter, ec);) {
        std::ifstream in(counter, std::ios::binary);
        if (in && (in >> done)) break;  // the counter, held for a moment by the previous call
        if (std::chrono::steady_clock::now() > deadline) broken("cannot read " + counter);
        plat_sleep_ms(RECORD_RETRY_MS);
    }
    write_record(counter, std::to_string(done + 1), std::ios::trunc);
    if (s.polls.empty()) {
        Poll none;
        named_poll("none", &none);
        fputs(none.err.c_str(), stderr);
        return none.status;
    }
    const Poll& poll = s.polls[std::min(static_cast<size_t>(done), s.polls.size() - 1)];
    fputs(poll.out.c_str(), stdout);
    fputs(poll.err.c_str(), stderr);
    return poll.status;
}

int start_server(const Scenario& s) {
    std::string marker = s.path + ".server";
    if (!fs::exists(marker)) {
        append(marker, "");
        fputs("* daemon not running; starting now at tcp:5037\n* daemon started successfully\n", stderr);
    }
    return 0;
}

// "ls DIR" as the phone's shell answers it: one name a line, or its error.
int list_folder(const Scenario& s, const std::string& remote) {
    if (s.ls_given) {
        print_lines(s.ls);
        return 0;
    }
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(on_phone(s, remote), ec)) {
        names.push_back(entry.path().filename().u8string());
    }
    if (ec) {
        fprintf(stderr, "ls: %s: No such file or directory\n", remote.c_str());
        return 1;
    }
    std::sort(names.begin(), names.end());
    print_lines(names);
    return 0;
}

// "stat -c %s 'REMOTE'": the phone's shell takes the single-quoted path,
// with each quote of its own written as '\''.
int stat_size(const Scenario& s, const std::string& quoted) {
    std::string remote;
    bool inside = false;
    for (size_t i = 0; i < quoted.size(); i++) {
        char c = quoted[i];
        if (c == '\'') {
            inside = !inside;
        } else if (c == '\\' && !inside && i + 1 < quoted.size()) {
            remote += quoted[++i];
        } else {
            remote += c;
        }
    }
    std::error_code ec;
    auto size = fs::file_size(on_phone(s, remote), ec);
    if (ec) {
        printf("stat: '%s': No such file or directory\n", remote.c_str());
        return 1;
    }
    printf("%llu\n", static_cast<unsigned long long>(size));
    return 0;
}

int pull(const Scenario& s, const std::string& remote, const std::string& local) {
    if (s.pull_wait_ms > 0) plat_sleep_ms(s.pull_wait_ms);
    fs::path source = on_phone(s, remote);
    bool failing = std::find(s.failing_pulls.begin(), s.failing_pulls.end(), remote) != s.failing_pulls.end();
    std::error_code ec;
    if (failing || !fs::is_regular_file(source, ec)) {
        // The real client reports a failed pull on standard output.
        printf("adb: error: remote object '%s' does not exist\n", remote.c_str());
        return 1;
    }
    fs::path target = utf8_path(local);
    if (fs::is_directory(target, ec)) target /= source.filename();
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fprintf(stderr, "adb: error: cannot create '%s': %s\n", target.u8string().c_str(), ec.message().c_str());
        return 1;
    }
    printf("%s: 1 file pulled, 0 skipped. 1.0 MB/s (%llu bytes in 0.001s)\n", remote.c_str(),
           static_cast<unsigned long long>(fs::file_size(target, ec)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* scenario_path = getenv("FAKE_ADB_SCENARIO");
    if (!scenario_path || !*scenario_path) broken("FAKE_ADB_SCENARIO is not set");
    Scenario s = load(scenario_path);

    std::vector<std::string> args(argv + 1, argv + argc);
    std::string call;
    for (const std::string& arg : args) call += (call.empty() ? "[" : " [") + arg + "]";
    append(s.path + ".calls", call + "\n");
    append(s.path + ".programs", std::string(argv[0]) + "\n");

    if (args.size() == 1 && args[0] == "start-server") return start_server(s);
    if (args.size() == 1 && args[0] == "get-state") return get_state(s);
    if (args.size() == 3 && args[0] == "pull") return pull(s, args[1], args[2]);
    if (!args.empty() && args[0] == "shell") {
        // The real tool joins the words after "shell" into one command for the
        // phone's shell.
        std::string command;
        for (size_t i = 1; i < args.size(); i++) command += (i > 1 ? " " : "") + args[i];
        if (command == std::string("dumpsys package ") + GAME) {
            print_lines(s.dumpsys);
            return 0;
        }
        if (command == std::string("pm path ") + GAME) {
            if (!s.pm_stderr.empty()) {
                fputs(s.pm_stderr.c_str(), stderr);
                return 1;
            }
            print_lines(s.pm);
            fputs(s.pm_unended.c_str(), stdout);
            return s.pm.empty() && s.pm_unended.empty() ? 1 : 0;
        }
        if (args.size() == 3 && args[1] == "ls") return list_folder(s, args[2]);
        if (args.size() == 2 && command.rfind("stat -c %s ", 0) == 0) return stat_size(s, command.substr(11));
        fprintf(stderr, "/system/bin/sh: %s: inaccessible or not found\n", args[1].c_str());
        return 127;
    }
    fprintf(stderr, "adb: unknown command %s\n", args.empty() ? "" : args[0].c_str());
    return 1;
}
