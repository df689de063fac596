// The base of the hand-written data channel fakes that stand in for a channel which never fills
// its send buffer and never closes: the channel's waits have nothing to model there, so using
// one fails the test.
#pragma once

#include <gtest/gtest.h>

#include "common/rtc.h"

namespace testsupport {

class NoWaitsChannel : public common::rtc::DataChannel {
public:
    common::Task<void> wait_buffered_amount_low() override {
        ADD_FAILURE() << "wait_buffered_amount_low on a fake that has no send buffer";
        co_return;
    }
    common::Task<void> wait_closed() override {
        ADD_FAILURE() << "wait_closed on a fake that does not close";
        co_return;
    }
};

}  // namespace testsupport
