#pragma once

#include <string>
#include <vector>

// A label for an office printer: the lines of text on the right, a QR code
// of `code` on the left, black on white, as a PNG of 8-bit grey. Text is
// drawn in a small built-in capital font (lower case prints as capitals;
// a character it lacks prints as '?'). Empty, with the reason in `problem`,
// when the code does not fit a QR code.
std::string DrawLabelPng(const std::vector<std::string>& lines, const std::string& code, std::string& problem);
