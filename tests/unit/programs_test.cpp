// The programs as shipped: veloran and tamsic run on the stack of our own, so neither may pull
// in GStreamer (which has no Windows build here and costs the host its start-up).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

}  // namespace

TEST(Programs, NeitherLinksGStreamer) {
    for (const char* program : {"veloran", "tamsic"}) {
        const std::string libs = run(std::string("ldd ") + TEST_BIN_DIR + "/" + program);
        ASSERT_NE(libs.find("libnice"), std::string::npos) << program << ":\n" << libs;  // ldd did list it
        EXPECT_EQ(libs.find("libgst"), std::string::npos) << program << ":\n" << libs;
    }
}
