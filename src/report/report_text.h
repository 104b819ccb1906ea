// Small texts shared by the three reports: the file name shown for a source,
// the confidence printed for a used file and the local clock they print.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace veltrano::report::detail {

// The last component of `source_path` as UTF-8, every invalid byte shown as
// U+FFFD (a Linux file name may hold any bytes).
std::string display_name(const std::filesystem::path& source_path);

// The confidence as the shortest text that reads back as the same double,
// always with a point: 87.5 -> "87.5", 70.0 -> "70.0".
std::string confidence_text(double confidence);

// The local date and time of now, read once.
std::tm local_now();

}  // namespace veltrano::report::detail
