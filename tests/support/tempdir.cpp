/*
 * Makes a uniquely named folder under the system temp directory and deletes it, with its contents,
 * when the object goes; read_text and write_text move whole files as raw bytes.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vtest-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removal errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace testsupport
