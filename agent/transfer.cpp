// The batch record, the notice, the MIME guess and text reassembly.
#include "agent/transfer.h"

#include <gio/gio.h>

#include "common/log.h"
#include "common/os.h"

namespace tamsic_agent::transfer {

using common::Error;
using common::Json;
using common::Result;
using common::Status;

void notify(std::string_view title, std::string_view body) {
    std::string line;
    line.reserve(title.size() + 2 + body.size());
    line.append(title).append(": ").append(body);
    common::log::info(kLog, line);
}

Json to_json(const FileMeta& m) {
    return Json{{"id", m.id}, {"name", m.name}, {"size", m.size}, {"mime", m.mime}};
}

namespace {

Error invalid_type(const char* field, const char* expected) {
    return Error(std::string("invalid type for field `") + field + "`, expected " + expected);
}

Result<FileMeta> meta_of(const Json& id, const Json& name, const Json& size, const Json& mime) {
    FileMeta m;
    auto i = common::as_u32(id);
    if (!i) return invalid_type("id", "u32");
    m.id = *i;
    if (!name.is_string()) return invalid_type("name", "a string");
    m.name = name.get<std::string>();
    auto s = common::as_u64(size);
    if (!s) return invalid_type("size", "u64");
    m.size = *s;
    if (!mime.is_string()) return invalid_type("mime", "a string");
    m.mime = mime.get<std::string>();
    return m;
}

}  // namespace

Result<FileMeta> file_meta_from_json(const Json& v) {
    if (v.is_array()) {
        if (v.size() != 4) return Error("invalid length " + std::to_string(v.size()) + ", expected 4 elements");
        return meta_of(v[0], v[1], v[2], v[3]);
    }
    if (!v.is_object()) return Error("invalid type: expected a file record");
    for (const char* key : {"id", "name", "size", "mime"})
        if (!v.contains(key)) return Error(std::string("missing field `") + key + "`");
    return meta_of(v.at("id"), v.at("name"), v.at("size"), v.at("mime"));
}

std::string announced_name(const std::filesystem::path& p) {
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || !common::os::valid_utf8(name)) return "file";
    return name;
}

std::string guess_mime(const std::filesystem::path& p) {
    static const std::string kUnknown = "application/octet-stream";
    const std::string name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return kUnknown;
    const std::string ext = name.substr(dot + 1);
    if (!common::os::valid_utf8(ext)) return kUnknown;
    // a neutral stem: only the extension decides, not names such as "Makefile" or "README"
    const std::string probe = "x." + ext;
    gchar* type = g_content_type_guess(probe.c_str(), nullptr, 0, nullptr);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "";
    g_free(mime);
    g_free(type);
    out = out.substr(0, out.find_first_of("; \t"));
    if (out.empty() || out.find('/') == std::string::npos) return kUnknown;
    return out;
}

// --- text reassembly -------------------------------------------------------------------------

void TextAssembler::reset() {
    buf_.clear();
    buf_.shrink_to_fit();
    scanned_ = 0;
    depth_ = 0;
    started_ = in_string_ = escape_ = skipping_ = false;
}

std::optional<TextAssembler::Text> TextAssembler::feed(std::string piece) {
    if (skipping_) {
        std::size_t at = 0;
        if (scan(piece, at)) reset();
        return std::nullopt;
    }
    if (buf_.empty() && piece.size() < kPieceSize) return Text{std::move(piece)};
    if (buf_.size() + piece.size() <= kMaxText) {
        buf_ += piece;
        if (!scan(buf_, scanned_)) return std::nullopt;
        Text whole{std::move(buf_)};
        reset();
        return whole;
    }
    // too large: what is held goes, and the rest of the value is only followed to its end
    std::size_t at = 0;
    const bool ended = scan(piece, at);
    buf_.clear();
    buf_.shrink_to_fit();
    scanned_ = 0;
    if (ended) reset();
    else skipping_ = true;
    return Text{{}, true};
}

std::optional<TextAssembler::Text> TextAssembler::flush() {
    const bool had = !buf_.empty();
    Text s{std::move(buf_)};
    reset();
    if (!had) return std::nullopt;
    return s;
}

// Tracks strings and nesting only; the parser judges the text once it is complete. Outside
// strings only JSON's own characters may appear, so a text that cannot be JSON ends at once.
bool TextAssembler::scan(std::string_view s, std::size_t& i) {
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string_) {
            if (escape_) escape_ = false;
            else if (c == '\\') escape_ = true;
            else if (c == '"') in_string_ = false;
            continue;
        }
        switch (c) {
        case ' ': case '\t': case '\r': case '\n':
            break;
        case '{': case '[':
            started_ = true;
            ++depth_;
            break;
        case '}': case ']':
            if (depth_ == 0) return true;
            if (--depth_ == 0) {
                ++i;
                return true;
            }
            break;
        case '"':
            if (!started_) return true;
            in_string_ = true;
            break;
        default:
            if (!started_) return true;
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == ',' || c == ':' ||
                  std::string_view("truefalsnE").find(c) != std::string_view::npos))
                return true;
        }
    }
    return false;
}

}  // namespace tamsic_agent::transfer
