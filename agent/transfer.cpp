// The batch record, the notice, the MIME guess and text reassembly.
#include "agent/transfer.h"

#include <gio/gio.h>

#include "common/core/log.h"
#include "common/os/os.h"

namespace tamsic_agent::transfer {

using common::Error;
using common::Json;
using common::Result;
using common::Status;

// Builds the line in one allocation: the reserve covers the title, the two bytes of ": " and the
// body.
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

// Checks the fields in order and returns the first failure. The id must fit 32 bits and the size
// 64 bits, so an id of 2^32 fails as "expected u32".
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

// Arrays are read by position and must hold exactly four values. Objects are read by key, and
// every key is checked before any value, so a record lacking "mime" reports the missing field
// rather than a bad type.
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
    // Covers paths with no usable last component, such as "dir/" (empty) or "a/.." (".."), which
    // fall back to "file".
    if (name.empty() || name == "." || name == ".." || !common::os::valid_utf8(name)) return "file";
    return name;
}

std::string guess_mime(const std::filesystem::path& p) {
    static const std::string kUnknown = "application/octet-stream";
    const std::string name = p.filename().string();
    auto dot = name.rfind('.');
    // A leading dot (".bashrc") or a trailing dot ("a.") gives no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return kUnknown;
    const std::string ext = name.substr(dot + 1);
    if (!common::os::valid_utf8(ext)) return kUnknown;
    // a neutral stem: only the extension decides, not names such as "Makefile" or "README"
    const std::string probe = "x." + ext;
    // Both GLib strings are newly allocated and freed below. The MIME lookup is skipped when no
    // content type came back.
    gchar* type = g_content_type_guess(probe.c_str(), nullptr, 0, nullptr);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "";
    g_free(mime);
    g_free(type);
    // Drops any parameters, so "text/plain; charset=utf-8" becomes "text/plain".
    out = out.substr(0, out.find_first_of("; \t"));
    if (out.empty() || out.find('/') == std::string::npos) return kUnknown;
    return out;
}

}  // namespace tamsic_agent::transfer
