// The agent's peer connections: the sender dials and opens the "quib" channel, the receiver
// answers and takes it; descriptions and candidates travel through the signalling service.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/signal.h"
#include "common/rtc.h"

namespace tamsic_agent::rtc {

inline constexpr const char* kLog = "tamsic_agent::rtc";

using Pc = std::shared_ptr<common::rtc::PeerConnection>;
using common::rtc::IceServer;

// The public STUN host: TAMSIC_STUN, else the built-in one; always on port 3478.
std::string stun_host();

std::vector<IceServer> ice_from_turn(const std::optional<common::Json>& turn);
common::Result<Pc> new_pc(std::vector<IceServer> servers);
void wire_ice(const Pc& pc, const signal::SignalSender& sender, const std::string& to);
common::Result<common::rtc::Description> parse_offer(const common::Json& sdp);
common::Result<common::rtc::Description> parse_answer(const common::Json& sdp);

// How long a dialled connection may take to open its channel before the send task gives up.
inline constexpr std::chrono::seconds kChannelOpenBound{120};

common::Task<common::Result<Pc>> dial_and_send(std::vector<IceServer> servers, signal::SignalSender sender,
                                               std::string uid, std::string label,
                                               std::vector<std::filesystem::path> paths,
                                               std::chrono::steady_clock::duration open_bound = kChannelOpenBound);
common::Task<common::Result<Pc>> answer_offer(std::vector<IceServer> servers, signal::SignalSender sender,
                                              std::string from, common::Json sdp, std::filesystem::path dir);
common::Task<common::Status> add_ice(const Pc& pc, const common::Json& cand);

// The "signal" envelope around an "rtc" payload.
common::Json rtc_signal(const std::string& to, common::Json payload);

}  // namespace tamsic_agent::rtc
