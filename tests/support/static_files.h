// Plain HTTP answers of the test signalling service: files of one folder, for a browser page.
#pragma once

#include <string>

#include <boost/beast/http.hpp>

namespace testsupport {

// GET or HEAD of a file below `dir` ("/" is index.html); 404 for anything outside it or missing,
// 405 for other methods, 404 for everything when `dir` is empty.
boost::beast::http::response<boost::beast::http::string_body> serve_static(
    const std::string& dir, const boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace testsupport
