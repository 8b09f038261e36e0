#pragma once

#include <string>

namespace velmo_render
{
/** text with its control characters (a newline, an escape) written as \xNN: a message
    stays one line and cannot drive the terminal it is printed on. */
inline std::string escapedText (const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string q;
    for (const char ch : text)
    {
        const auto u = (unsigned char) ch;
        if (u < 0x20 || u == 0x7f)
        {
            q += "\\x";
            q += hex[u >> 4];
            q += hex[u & 15];
        }
        else
        {
            q += ch;
        }
    }
    return q;
}

/** text in single quotes as messages show a path or an argument, escaped. */
inline std::string quotedText (const std::string& text)
{
    // Appended piece by piece: GCC 12 misreports "literal" + std::string as overlapping.
    std::string q (1, '\'');
    q.append (escapedText (text)).push_back ('\'');
    return q;
}
} // namespace velmo_render
