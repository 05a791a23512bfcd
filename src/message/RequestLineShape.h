// SPDX-License-Identifier: MIT
// A request line read by its shape, as servers read it: a method token,
// blanks, a target and, but for the HTTP/0.9 form, blanks and a version. Any
// token is a method (extension methods are requests like any other).
#pragma once

#include <cstdint>
#include <string_view>

struct RequestLineShape {
    std::string_view method;
    std::string_view target;
    std::string_view version;  // the text after "HTTP/"; empty in the HTTP/0.9 form
    bool http09 = false;
};

// line is one line without its line end. False when it is no request line.
bool ReadRequestLineShape(std::string_view line, RequestLineShape* shape);

// How far the first bytes of a stream go towards a request line (leading
// empty lines and blanks allowed): a whole one, not one, or not known yet.
enum RequestStartResult : int32_t {
    REQUEST_START_YES = 0,
    REQUEST_START_NO = 1,
    REQUEST_START_MORE = 2,
};
// known says whether a token is a method the module lists by name: those
// need no version to be believed; any other token must show " HTTP/" on its
// line, so that other protocols' greetings are not taken for requests.
RequestStartResult LooksLikeRequestStart(std::string_view bytes, bool (*known)(std::string_view token));
