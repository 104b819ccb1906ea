// Reports of a finished check: the time texts and the text, XLSX and PDF
// reports written from the list of MatchResult, in the order of the source
// list. Called by the command line (text, XLSX) and the desktop check (all three).
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fingerprint/match_result.h"

namespace veltrano::report {

// Minutes, ":" and two-digit truncated seconds ("62:05"), floored for negative
// times. Throws std::invalid_argument for a time that is not finite.
std::string format_timestamp(double ts);

// "—" for none; otherwise the first five times joined by ", ".
// Throws std::invalid_argument when one of those five is not finite.
std::string format_timestamps(const std::vector<double>& timestamps);

// Each writer creates or replaces `output_path` (its folder must exist) or
// throws the error that stopped it; a permission-denied failure is a
// std::system_error with std::errc::permission_denied.
void write_txt_report(const std::vector<fingerprint::MatchResult>& results,
                      const std::filesystem::path& output_path);
void write_excel_report(const std::vector<fingerprint::MatchResult>& results,
                        const std::filesystem::path& output_path);
void write_pdf_report(const std::vector<fingerprint::MatchResult>& results,
                      const std::filesystem::path& output_path);

// The text report with `local_time` as the moment of writing (the plain
// overload reads the local clock once). Throws like write_txt_report.
void write_txt_report(const std::vector<fingerprint::MatchResult>& results,
                      const std::filesystem::path& output_path, const std::tm& local_time);

}  // namespace veltrano::report
