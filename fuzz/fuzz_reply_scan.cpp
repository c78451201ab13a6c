// ReplyScan, the incremental judge of a growing reply, against the plain
// whole-reply model in reply_model.h.
//
// Input: byte 0 picks the wait's rule (an OK answer, the restart reports,
// the over-air report, the idle poll). The rest is a series of pieces: a
// control byte, then the piece. The control byte's low six bits are the
// piece's length; bit 6 drops the reply's front first, by an amount taken
// from the byte that follows it; bit 7 judges once more with nothing new.
//
// After each piece the scan is given the reply without its dropped front.
// It must stay Pending while the whole reply, judged afresh, has no answer,
// and at the first piece after which it has one, give the same verdict and
// the same end of the deciding line (counted in what it was given).
//
// Drops stay within what the scan has already judged and leave its last ten
// bytes (a token is at most eleven): so does the machine's trimming to the
// latest MiB for any piece shorter than that, and then no token can be lost
// at the cut or straddle it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/reply_model.h"
#include "provisioning/reply.h"

namespace {

constexpr size_t kKeptJudged = 10;

struct Choice {
    ReplyRule rule;
    model::Rule model;
};

Choice ChoiceOf(uint8_t byte)
{
    switch (byte % 4) {
    case 0: return {ReplyRule{}, model::OkRule()};
    case 1: return {ReplyRule{.success = "+WROM:", .otherSuccess = "+WIND:"}, model::RebootRule()};
    case 2: return {ReplyRule{.success = "+WROM:"}, model::OverAirRule()};
    default: return {ReplyRule{.successAtAnyOffset = true, .errors = false}, model::IdlePollRule()};
    }
}

Verdict Expected(model::Kind kind)
{
    switch (kind) {
    case model::Kind::Success: return Verdict::Success;
    case model::Kind::Error: return Verdict::Error;
    default: return Verdict::Pending;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const Choice choice = ChoiceOf(data[0]);
    ReplyScan scan(choice.rule);

    std::string reply;   // everything that arrived
    size_t dropped = 0;  // of it, cut from the front of what the scan is given
    size_t judged = 0;   // of it, what the scan has judged
    size_t at = 1;
    while (at < size) {
        const uint8_t control = data[at++];
        if ((control & 0x40) && at < size) {
            const size_t droppable = judged >= dropped + kKeptJudged ? judged - dropped - kKeptJudged : 0;
            const size_t count = data[at++] % (droppable + 1);
            scan.DropFront(count);
            dropped += count;
        }
        const size_t length = std::min<size_t>(control & 0x3F, size - at);
        reply.append(reinterpret_cast<const char*>(data + at), length);
        at += length;

        const std::string given = reply.substr(dropped);
        const Verdict verdict = scan.Judge(given);
        const model::Verdict expected = model::Judge(reply, choice.model);
        FUZZ_CHECK(verdict == Expected(expected.kind));
        if (expected.kind != model::Kind::Pending) {
            FUZZ_CHECK(expected.lineEnd >= dropped);
            FUZZ_CHECK(scan.DecidedLineEnd() == expected.lineEnd - dropped);
            return 0;
        }
        if (control & 0x80) {
            FUZZ_CHECK(scan.Judge(given) == Verdict::Pending);
        }
        judged = reply.size();
    }
    return 0;
}
