// Names whose listing order differs between folding to upper case (the Windows build's file
// system) and folding to lower case: the characters between 'Z' and 'a' sort after the letters.
// Shared by the listing tests of cellFs and sys_fs.
#pragma once

#include <string>
#include <vector>

// In the order a listing must deliver them, after "." and "..". Each is a file, except "Sub".
inline std::vector<std::string> listing_order_names() {
    return {"1.txt",   "ab",        "apple.txt", "a_b",    "README",     "readme", "Sub",
            "Zed.txt", "[brk].txt", "]close",    "^caret", "_under.txt", "`tick",  "{brace}"};
}
