// Inside the platform layer: the one rule by which an enumeration's name
// pattern matches a name.
#pragma once

// Matches name against a pattern of literal characters, '*' and '?',
// without regard to ASCII case. Unlike the Win32 enumeration's own matching,
// which also tries each file's short 8.3 name, "*.apk" never matches
// "x.apks".
bool wildcard_match(const char* pattern, const char* name);
