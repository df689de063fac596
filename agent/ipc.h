// The window files: stanje.json (the agent's state, rewritten every 700 ms) and naredba.json
// (one command from the desktop window, taken and deleted).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime.h"
#include "common/error.h"

namespace tamsic_agent::ipc {

inline constexpr const char* kLog = "tamsic_agent::ipc";

std::filesystem::path mapa();
std::filesystem::path put_stanja();
std::filesystem::path put_naredbe();

// The status line.
void javi(std::string_view text);
std::string poruka();

struct Peer {
    std::string uid;
    std::string name;
    std::string via;
};

struct Stanje {
    bool online = false;
    std::string poruka;
    std::string user;
    std::string auth;
    std::string greska;
    std::uint32_t pid = 0;
    std::uint64_t azurirano = 0;
    std::vector<Peer> peers;
};
std::string stanje_text(const Stanje& s);

struct Naredba {
    std::string t;
    std::string peerUid;
    std::vector<std::string> paths;
    bool enabled = false;
};
common::Result<Naredba> parse_naredba(std::string_view text);

void spawn(runtime::SharedState state, runtime::Commands commands);
common::Task<void> objavi(const runtime::SharedState& state);
void procitaj_naredbu(runtime::CommandQueue& commands);

// Larger command files are not read.
inline constexpr std::size_t kMaxNaredba = 1 << 20;

}  // namespace tamsic_agent::ipc
