#pragma once
// The console's pages: HTML, CSS and JavaScript built into the program, no
// file or font fetched from anywhere else.

#include <string_view>

struct TConsoleAsset {
    const char* Type; // the Content-Type
    std::string_view Body;
};

// The asset at `path` ("/index.html", "/console.js", "/console.css", the
// icon at "/favicon.svg" and "/favicon.ico"); none for any other path.
const TConsoleAsset* FindConsoleAsset(std::string_view path);
