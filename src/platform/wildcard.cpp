// Inside the platform layer: the match of a file name against an
// enumeration's name pattern, which both systems' enumerations apply.
#include <ctype.h>

#include "platform/wildcard.h"

// Matches name against a pattern of literal characters, '*' and '?',
// without regard to ASCII case, as the Win32 enumeration does.
bool wildcard_match(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' ||
                   (*pattern && tolower(static_cast<unsigned char>(*pattern)) ==
                                    tolower(static_cast<unsigned char>(*name)))) {
            pattern++;
            name++;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == 0;
}
