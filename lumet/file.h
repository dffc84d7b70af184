#pragma once
// Whole-file reading for the small files the product keeps: configuration,
// keys, templates.
#include <string>

#include "lumet/status.h"

namespace lumet {

// The file's bytes; "open PATH: reason" or "read PATH: reason" on failure.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace lumet
