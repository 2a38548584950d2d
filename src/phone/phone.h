// Phone: the command runner through which every outside program runs, the
// bridge tool lookup and download, the phone connection that pulls the
// game's files, and the game's names that the phone and a bundle share. The
// package stage (a bundle's opening, the APKs' unpacking) stands in
// phone/packages/packages.h.
#pragma once

#include <stddef.h>

#include "platform/platform.h"

// The game's package id on the phone, and the folder of its OBB files there
// and in a bundle (a bundle names it without the phone's shared storage).
#define GAME_PACKAGE "com.quillhaven.velmoran"
#define GAME_OBB_FOLDER "Android/obb/" GAME_PACKAGE "/"
#define PHONE_STORAGE_FOLDER "/sdcard/"
#define PHONE_OBB_FOLDER PHONE_STORAGE_FOLDER GAME_OBB_FOLDER

// The fixed names that the stages put below the work directory. The
// driver's limit on the destination's length is worked out from these same
// texts (and the package stage's).
#define BRIDGE_DOWNLOAD_NAME "platform-tools.zip"
#define APK_DIR_NAME "apk"
// Where a bundle that a zip holds is taken out to, to be opened in turn.
#define BUNDLE_DIR_NAME "bundle"

// Capacity of a composed command line, and of its wrapped form.
constexpr size_t COMMAND_LINE_CAP = 2048;
constexpr size_t WRAPPED_LINE_CAP = 4096;

// Formats a command line for run_command or capture_command, or the
// arguments for run_bridge, into line. Returns 1 when the whole text fit.
// A cut line could start some other command, so it is never run: line is
// then left empty, which run_command and capture_command refuse.
[[nodiscard]] int format_command(char (&line)[COMMAND_LINE_CAP], const char* fmt, ...) PLAT_PRINTF(2, 3);

// Runs a command line (wrapped in one more pair of double quotes for the
// command interpreter) and returns its exit status. An empty line, or one
// whose wrapped form does not fit, is not run and gives a nonzero status.
int run_command(const char* line);
// The same, calling tick(context) about every interval_ms while it runs.
int run_command_watched(const char* line, void (*tick)(void* context), void* context, unsigned interval_ms);
// Runs a command line and captures at most capacity - 1 characters of its
// standard output into buffer. Returns the exit status; a line that is not
// run (as for run_command) leaves the text empty and a nonzero status.
int capture_command(const char* line, char* buffer, size_t capacity);
// The longest line of output that stream_command hands on whole.
constexpr size_t STREAM_LINE_CAP = 4096;
// Runs a command line (as run_command) and hands every line of its standard
// output to on_line, without its line end, until the output ends. A line
// longer than STREAM_LINE_CAP - 1 characters is handed on once, cut, with
// whole false. Returns the exit status.
int stream_command(const char* line, void (*on_line)(const char* text, bool whole, void* context), void* context);
// stream_command in two halves, so that the command runs while the program
// does something else: start_command starts the line and returns its
// output, nullptr when it is not run; read_command hands the output to
// on_line as stream_command does and returns the exit status (nonzero for
// a nullptr output).
FILE* start_command(const char* line);
int read_command(FILE* output, void (*on_line)(const char* text, bool whole, void* context), void* context);
// Runs the bridge tool with arguments and captures its output. Returns the
// exit status, as capture_command does.
int run_bridge(const char* arguments, char* buffer, size_t capacity);

// Stops the program unless text can stand between double quotes in a
// command line; the message names the text itself.
void require_command_safe(const char* text);

// The address of the platform-tools archive, a setting of the build: each
// program compiles tools_address.cpp with its own VMR_PLATFORM_TOOLS_URL.
extern const char PLATFORM_TOOLS_URL[];

// Sets bridge_path: the tool beside the program, the first on the search
// path, or a fresh download. Stops the program on failure.
void find_bridge_tool();

// Waits for a connected, authorised phone whose package service is up,
// polling its state until the poll budget or the time limit runs out, and
// then stops the program with a message that names the last state seen.
// Stops it at once when the bridge tool cannot be started.
void wait_for_phone();

// Capacity of the phone's path of an OBB file.
constexpr size_t REMOTE_OBB_CAP = 512;
// Pulls every package file into <work>/apk and the installed version's main
// OBB file into the work directory, each checked against the phone's size;
// sets apk_dir and obb_file. check_packages sees apk_dir before any OBB is
// pulled, and may stop the program. A pulled OBB that obb_supported refuses
// is deleted and the next main OBB is tried; the last one stays, for the
// radio stage to name. obb_remote gets the phone's path of the OBB in
// obb_file ("" when none was pulled). Stops the program when the phone goes
// away, and when the OBB folder cannot be read (unless obb_file was given).
void pull_game_files(bool (*obb_supported)(const char* path), void (*check_packages)(const char* apk_dir),
                     char (&obb_remote)[REMOTE_OBB_CAP]);

// Capacity of a version code (the digits of an Android version's number).
constexpr size_t VERSION_CODE_CAP = 24;
// Which of the main OBB files of a folder (the phone's, a bundle's, or one
// on the computer) comes first: true when name is to be taken over chosen,
// the one taken so far ("" for none yet). Names
// "main.<N>.<GAME_PACKAGE>.obb" come first: N equal to version_code (the
// installed version's code, digits; "" when unknown), then the N below it,
// the highest first, then the N above it, the highest first; every other
// name comes after them, and between equals the first one seen stays.
bool main_obb_prefer(const char* name, const char* chosen, const char* version_code);
// Sets path to the main OBB file in folder that main_obb_prefer puts first
// for version_code, among the plain files named "main.*.obb" there (links
// and folders are passed over), and returns true; false, with path empty,
// when folder holds none.
bool choose_main_obb(const char* folder, const char* version_code, char (&path)[PLAT_PATH_CAP]);
