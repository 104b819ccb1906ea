/*
 * Looks up the window's texts by key in one of two constant tables and fills named placeholders
 * with values supplied by the caller. The language code is the one piece of mutable state, shared
 * between threads under a mutex, and it decides which table a lookup uses. Changing the language
 * updates that code first and then writes it to the JSON configuration file; loading goes the
 * other way, from file to code. Until a load or a change happens, Vietnamese is in effect.
 * Failures in reading or writing the configuration are swallowed, so they cost only the remembered
 * choice.
 */
#include "desktop/i18n.h"

#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "util/files.h"
#include "util/number_text.h"

namespace veltrano::desktop {

namespace {

// Both pointers refer to string literals, so entries stay valid for the whole run and can be read
// by any thread without a lock.
struct Entry {
  const char* key;
  const char* text;
};

// Both tables hold the same keys in the same order.
const Entry VI_TEXTS[] = {
    {"src_frame_title", "Thư mục SOURCE"},
    {"src_drop_hint", "Kéo thả thư mục vào đây\nhoặc nhấn Browse"},
    {"vid_frame_title", "Video CUỐI"},
    {"vid_drop_hint", "Kéo thả file video vào đây\nhoặc nhấn Browse"},
    {"threshold_label", "Ngưỡng khớp (1=chặt, 30=lỏng):"},
    {"btn_check", "  Kiểm tra  "},
    {"btn_open_excel", "Mở báo cáo Excel"},
    {"btn_open_pdf", "Mở PDF"},
    {"btn_save_project", "Lưu project"},
    {"btn_load_project", "Mở project"},
    {"col_filename", "Tên file"},
    {"col_type", "Loại"},
    {"col_status", "Trạng thái"},
    {"col_confidence", "Confidence"},
    {"col_timestamp", "Timestamp"},
    {"status_scanning", "Đang quét thư mục source…"},
    {"status_extracting", "Đang trích frames từ video cuối…"},
    {"status_checking", "Đang kiểm tra {i}/{n}: {name}"},
    {"status_ncc", "Đang tìm kiếm nâng cao (NCC)…"},
    {"status_exporting", "Đang xuất báo cáo…"},
    {"status_done", "Hoàn thành!"},
    {"type_image", "Ảnh"},
    {"type_video", "Video"},
    {"matched_yes", "✅ Đã dùng"},
    {"matched_no", "❌ Chưa dùng"},
    {"result_summary", "✅ {used} file đã dùng     ❌ {unused} file chưa dùng"},
    {"result_skip", "     ⚠ {n} lỗi"},
    {"project_summary", "[Project] {used} đã dùng     {unused} chưa dùng"},
    {"err_select_both", "Vui lòng chọn thư mục source và file video cuối."},
    {"err_no_source", "Không tìm thấy file ảnh/video trong thư mục source."},
    {"err_process", "Lỗi xử lý"},
    {"err_file_locked", "Không thể ghi file báo cáo vì đang bị mở bởi chương trình khác.\nVui lòng đóng file '{name}' rồi thử lại."},
    {"browse_source", "Chọn thư mục source"},
    {"browse_video", "Chọn video cuối"},
    {"filedlg_all", "Tất cả"},
    {"project_no_results", "Chưa có kết quả để lưu."},
    {"project_saved_title", "Đã lưu"},
    {"project_saved_msg", "Project đã lưu:\n{path}"},
    {"project_save_title", "Lưu project"},
    {"project_load_title", "Mở project"},
    {"project_invalid", "File project không hợp lệ hoặc phiên bản cũ."},
    {"project_err", "Lỗi"},
    {"preview_src", "File nguồn"},
    {"preview_frame", "Frame khớp trong video"},
    {"preview_at", "Tại {ts}  --  Confidence: {conf}%"},
    {"preview_all_ts", "Tất cả timestamps: {ts}"},
    {"preview_no_match", "Không khớp"},
    {"lang_label", "Ngôn ngữ:"},
};
// A new text needs an entry in both tables, or the other language shows the bare key. Placeholder
// names must also agree between the two, because callers pass the same named values whichever
// language is current; a name found in only one table would make `t` throw in that language.
const Entry EN_TEXTS[] = {
    {"src_frame_title", "SOURCE Folder"},
    {"src_drop_hint", "Drag & drop folder here\nor click Browse"},
    {"vid_frame_title", "Final VIDEO"},
    {"vid_drop_hint", "Drag & drop video here\nor click Browse"},
    {"threshold_label", "Match threshold (1=strict, 30=loose):"},
    {"btn_check", "  Check  "},
    {"btn_open_excel", "Open Excel Report"},
    {"btn_open_pdf", "Open PDF"},
    {"btn_save_project", "Save Project"},
    {"btn_load_project", "Load Project"},
    {"col_filename", "File Name"},
    {"col_type", "Type"},
    {"col_status", "Status"},
    {"col_confidence", "Confidence"},
    {"col_timestamp", "Timestamp"},
    {"status_scanning", "Scanning source folder…"},
    {"status_extracting", "Extracting frames from final video…"},
    {"status_checking", "Checking {i}/{n}: {name}"},
    {"status_ncc", "Running advanced NCC search…"},
    {"status_exporting", "Exporting report…"},
    {"status_done", "Done!"},
    {"type_image", "Image"},
    {"type_video", "Video"},
    {"matched_yes", "✅ Used"},
    {"matched_no", "❌ Unused"},
    {"result_summary", "✅ {used} files used     ❌ {unused} files unused"},
    {"result_skip", "     ⚠ {n} errors"},
    {"project_summary", "[Project] {used} used     {unused} unused"},
    {"err_select_both", "Please select source folder and final video."},
    {"err_no_source", "No image/video files found in source folder."},
    {"err_process", "Processing Error"},
    {"err_file_locked", "Cannot write report file because it is open in another program.\nPlease close '{name}' and try again."},
    {"browse_source", "Select source folder"},
    {"browse_video", "Select final video"},
    {"filedlg_all", "All files"},
    {"project_no_results", "No results to save yet."},
    {"project_saved_title", "Saved"},
    {"project_saved_msg", "Project saved:\n{path}"},
    {"project_save_title", "Save Project"},
    {"project_load_title", "Load Project"},
    {"project_invalid", "Invalid project file or old version."},
    {"project_err", "Error"},
    {"preview_src", "Source File"},
    {"preview_frame", "Matching Frame in Video"},
    {"preview_at", "At {ts}  --  Confidence: {conf}%"},
    {"preview_all_ts", "All timestamps: {ts}"},
    {"preview_no_match", "No match"},
    {"lang_label", "Language:"},
};

std::mutex lang_mutex;
std::string current_lang = "vi";  // guarded by lang_mutex: read whole by any thread

// Linear search that compares whole keys, case included. Returns null when no entry matches, which
// `t` turns into showing the key itself.
const Entry* find_text(const Entry* table, std::size_t size, std::string_view key) {
  for (std::size_t i = 0; i < size; ++i) {
    if (key == table[i].key) return &table[i];
  }
  return nullptr;
}

// Copies the text in one pass from left to right. Doubled braces are tested before single ones, so
// with n = 3 the text "{{{n}}}" gives "{3}": the first pair becomes "{", then {n} becomes 3, then
// the last pair becomes "}".
std::string fill_placeholders(const std::string& text, std::initializer_list<NamedArg> args) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{') {
      // The name is everything up to the next '}', with no trimming and no format syntax: "{n:d}"
      // looks for a value named "n:d".
      const std::size_t close = text.find('}', i + 1);
      if (close == std::string::npos) throw std::invalid_argument("Single '{' encountered in text");
      const std::string_view name(text.data() + i + 1, close - i - 1);
      const TextArg* value = nullptr;
      for (const NamedArg& arg : args) {
        // The loop does not stop at a match, so if a name is given twice the last value wins.
        if (arg.first == name) value = &arg.second;
      }
      if (value == nullptr) throw std::out_of_range("No value for placeholder '" + std::string(name) + "'");
      // Inserted values are not scanned again, so a file name that contains braces comes out
      // unchanged.
      out += value->text();
      // Moves to the closing brace; the loop's own increment then steps past it.
      i = close;
    } else if (c == '}') {
      throw std::invalid_argument("Single '}' encountered in text");
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

TextArg::TextArg(double value) : text_(util::shortest(value)) {}

std::string t(std::string_view key, std::initializer_list<NamedArg> args) {
  // Takes a copy once, so a language change on another thread cannot affect this lookup halfway
  // through.
  const std::string lang = get_lang();
  const Entry* entry = lang == "en" ? find_text(EN_TEXTS, std::size(EN_TEXTS), key)
                                    : find_text(VI_TEXTS, std::size(VI_TEXTS), key);
  std::string text = entry != nullptr ? std::string(entry->text) : std::string(key);
  // Skips the brace handling completely, so "{path}" stays visible and a doubled brace stays
  // doubled.
  if (args.size() == 0) return text;
  return fill_placeholders(text, args);
}

void set_lang(const std::string& lang) {
  if (lang != "vi" && lang != "en") return;
  {
    // The inner scope releases the mutex before save_config runs. That function calls get_lang,
    // which locks the same non-recursive mutex, so holding it here would deadlock.
    std::lock_guard lock(lang_mutex);
    current_lang = lang;
  }
  detail::save_config();
}

std::string get_lang() {
  std::lock_guard lock(lang_mutex);
  return current_lang;
}

namespace {

// The file's JSON value; throws for a missing or unreadable file, a byte-order
// mark, bytes that are not UTF-8 or text that is not JSON.
nlohmann::ordered_json read_config_json() {
  const std::string bytes = util::read_file(detail::config_file());
  // The JSON library would silently skip this mark, so it has to be rejected explicitly.
  // load_config then keeps the current language, and save_config starts from an empty object.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    throw std::runtime_error("configuration file begins with a byte-order mark");
  }
  return nlohmann::ordered_json::parse(bytes);
}

}  // namespace

void load_config() {
  try {
    const nlohmann::ordered_json config = read_config_json();
    if (!config.is_object()) return;
    // An object without "lang" therefore selects Vietnamese, unlike an unreadable file, which
    // changes nothing.
    std::string lang = "vi";
    if (const auto it = config.find("lang"); it != config.end()) {
      // A value that is not a string is held as its JSON text: no table has it.
      lang = it->is_string() ? it->get<std::string>() : it->dump();
    }
    // Locked only after reading and parsing, so threads asking for a text do not wait on the disk.
    // The code is stored unchecked, unlike in set_lang: "fr" would be kept and reported by
    // get_lang, while texts come from the Vietnamese table.
    std::lock_guard lock(lang_mutex);
    current_lang = lang;
  } catch (const std::exception&) {
    // A configuration that cannot be read leaves the language as it is.
  }
}

namespace detail {

std::filesystem::path config_file() { return platform::program_data_dir() / "config.json"; }

void save_config() {
  try {
    const std::filesystem::path file = config_file();
    std::filesystem::create_directories(file.parent_path());
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    try {
      // If reading throws, the assignment never happens and `config` remains the empty object set
      // above.
      config = read_config_json();
    } catch (const std::exception&) {
      // Not readable or not JSON: start from an empty object.
    }
    if (!config.is_object()) return;  // JSON of another kind is left as it is
    // An existing "lang" keeps its position among the members; a new one is appended at the end.
    config["lang"] = get_lang();
    // Indents by two spaces and escapes non-ASCII characters, so the written file is plain ASCII.
    util::write_file_atomic(file, config.dump(2, ' ', true));
  } catch (const std::exception&) {
    // The language stays in effect for this run without being remembered.
  }
}


}  // namespace detail

}  // namespace veltrano::desktop
