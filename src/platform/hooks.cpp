// The test hooks of the platform layer, shared by both platforms: each is
// empty unless a test sets it, and the function it stands for then calls it
// in place of the system.
#include "platform/platform.h"

bool (*plat_listing_fails_hook)(const char* dir) = nullptr;
bool (*plat_move_file_hook)(const char* from, const char* to, unsigned flags) = nullptr;
bool (*plat_refuse_full_dir_hook)(const char* name) = nullptr;
bool (*plat_remove_tree_hook)(const char* path) = nullptr;
bool (*plat_flush_to_disk_hook)(FILE* file) = nullptr;
bool (*plat_close_file_hook)(FILE* file) = nullptr;
bool (*plat_sync_dir_hook)(const char* path) = nullptr;
PlatFlush (*plat_flush_tree_hook)(const char* path) = nullptr;
bool (*plat_make_durable_hook)(const char* path) = nullptr;
bool (*plat_flush_file_system_hook)(const char* path) = nullptr;
size_t (*plat_read_hook)(void* buf, size_t size, FILE* file) = nullptr;
void (*plat_sleep_hook)(unsigned milliseconds) = nullptr;
uint64_t (*plat_monotonic_hook)() = nullptr;
const char* plat_tar_program_hook = nullptr;
const char* plat_curl_program_hook = nullptr;
bool (*plat_mode_refused_hook)(const char* path) = nullptr;
void (*plat_copy_piece_hook)(const char* path, uint64_t copied) = nullptr;
bool (*plat_lock_unsupported_hook)(const char* path) = nullptr;
void (*plat_before_exec_hook)(char* const* argv) = nullptr;
