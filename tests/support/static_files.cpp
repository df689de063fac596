/*
 * Turns an HTTP request into a response carrying one file from a single folder. serve_static turns
 * away methods other than GET and HEAD. resolve then strips query and fragment, joins the target
 * onto the canonical folder, and refuses anything that lands outside it or is not a regular file.
 * content_type picks the Content-Type header from the file's extension.
 */
#include "support/static_files.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace testsupport {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// Matching is exact and case-sensitive on the last extension only. For example "app.min.js" gives
// text/javascript, while "INDEX.HTML" or a file without an extension falls back to
// application/octet-stream.
std::string content_type(const fs::path& p) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
        {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"}};
    auto it = types.find(p.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

// The file for a request path, or empty when it is not a file inside `dir`.
fs::path resolve(const std::string& dir, std::string path) {
    // Cuts at the first '?' or '#', so "/a.css?v=2#x" resolves as "/a.css". No percent-decoding is
    // done.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return {};
    std::error_code ec;
    fs::path root = fs::canonical(dir, ec);
    if (ec) return {};
    // weakly_canonical folds ".." and resolves the parts that exist, so "/../../etc/passwd" ends
    // up outside root and is caught below. relative_path drops the leading "/" so that the join
    // keeps root.
    fs::path file = fs::weakly_canonical(root / fs::path(path).relative_path(), ec);
    if (ec) return {};
    if (fs::is_directory(file, ec)) file /= "index.html";
    auto rel = file.lexically_relative(root);
    // A path that climbs out of root starts with "..", and an empty relative path has no file in
    // it; both give "not found".
    if (rel.empty() || *rel.begin() == "..") return {};
    if (!fs::is_regular_file(file, ec)) return {};
    return file;
}

}  // namespace

http::response<http::string_body> serve_static(const std::string& dir, const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::server, "test-signal-service");
    // Every error reply is plain text holding the reason phrase, for example "Not Found\n" or
    // "Method Not Allowed\n", with Content-Length set.
    auto fail = [&](http::status s) {
        res.result(s);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::string(res.reason()) + "\n";
        res.prepare_payload();
        return res;
    };
    if (req.method() != http::verb::get && req.method() != http::verb::head) return fail(http::status::method_not_allowed);
    if (dir.empty()) return fail(http::status::not_found);
    fs::path file = resolve(dir, std::string(req.target()));
    if (file.empty()) return fail(http::status::not_found);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    // in is in a failed state when the file could not be opened, and that case also answers 404.
    if (!in) return fail(http::status::not_found);
    res.result(http::status::ok);
    res.set(http::field::content_type, content_type(file));
    res.set(http::field::cache_control, "no-store");
    res.body() = body.str();
    res.prepare_payload();
    // Content-Length was set from the full body before HEAD clears it, so HEAD reports the file's
    // size without sending the bytes.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

}  // namespace testsupport
