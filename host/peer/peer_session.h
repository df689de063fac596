// One viewer's WebRTC session: the answer to its offer, its candidates, its ICE servers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/core/error.h"
#include "common/core/json.h"
#include "common/rtc/rtc.h"
#include "common/net/signal.h"
#include "host/session/state.h"

namespace veloran {

using namespace common::signal;  // SignalClient, SignalSender, send_shared, Received

class PeerSession {
public:
    explicit PeerSession(std::shared_ptr<common::rtc::PeerConnection> pc) : pc_(std::move(pc)) {}

    // Builds the answer to a viewer's offer; returns once ICE gathering is complete.
    static common::Task<common::Result<std::shared_ptr<PeerSession>>> answer_offer(
        std::shared_ptr<SessionState> state, SignalSender sender, std::string viewer_id, common::Json offer,
        std::vector<common::Json> ice_records);

    common::Task<common::Result<common::rtc::Description>> local_description();
    common::Task<common::Status> add_ice_candidate(const common::rtc::CandidateInit& candidate);

    const std::shared_ptr<common::rtc::PeerConnection>& connection() const { return pc_; }

private:
    std::shared_ptr<common::rtc::PeerConnection> pc_;
};

namespace peer {

// The ICE server list of an answer: the public STUN server, then one entry per usable record.
std::vector<common::rtc::IceServer> ice_servers(const std::vector<common::Json>& records);

// Asks the desktop portal for a screen-sharing session, telling the user; gives no track.
void request_portal_session();

}  // namespace peer
}  // namespace veloran
