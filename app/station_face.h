#pragma once

#include <cstdint>
#include <string>

#include <vector>

#include "link/port_map.h"
#include "station/claim_store.h"
#include "station/station_slot.h"

// What the station window shows of a slot and of its list, from the core's
// views (no Qt): a word that reads from across the bench, a tone that a
// colour and an icon go with (never the colour alone), the slot's line as
// the core says it, the modem's particulars, and whether the time in the
// slot's state is worth showing.

enum class SlotTone {
    Quiet,      // nothing to do: no port, no modem, the station ended
    Busy,       // a modem settles or runs
    Pass,       // its run succeeded
    Fail,       // its run failed
    Stopped,    // its run was stopped by the operator
    Attention,  // the operator may have to act: list used up, store down, the modem in another slot or
                // provisioned before
};

struct SlotFace {
    std::string word;     // "PASS", "FAIL", "RUNNING", …
    SlotTone tone = SlotTone::Quiet;
    std::string text;     // the slot's line as View() says it
    // "MDN 5551230002 (line 3) · serial 990000862471854 · 115200 baud · -73 dBm",
    // what is known of it.
    std::string details;
    bool timed = false;   // the time in the state means something
};

SlotFace FaceOf(const SlotView& view);

// Whether a slot going from `before` to `after` starts its clock again: a
// new state does, but a run that gets its entry goes on counting.
bool ClockRestarts(SlotState before, SlotState after);

// "0:07", "12:05", "1:02:03".
std::string ElapsedText(uint32_t ms);

// "3 used · 1 claimed · 2 left (of 6)", with "· 1 tied" when an entry
// waits for its failed modem.
std::string CountsText(const ListCounts& counts);

// Whether the operator may release the entry of the slot's modem: one its
// failed run tied to it (never a used one, nor one in a run still going).
bool Releasable(const SlotView& view, bool inRun);

// The question before a release, and what the window says after it.
std::string ReleaseQuestion(const std::string& slot, const Entry& entry);
std::string ReleasedText(const Entry& was);

// Whether the operator may have the slot's modem provisioned again: one
// that passed on the list before and is left alone for it.
bool Reprovisionable(const SlotView& view);

// The question before such a run.
std::string ReprovisionQuestion(const std::string& slot, const SlotView& view);

// Whether `name` (a stable name or a device) is `entry`'s.
bool NamesPort(const PortEntry& entry, const std::string& name);

// The slot a remembered port name stands for, resolved through `map` as
// every face resolves a slot's port (LookUpSlotPlace): named as the port
// list (`present`) names its port now (COMn); a port that is not there is
// taken by that name, and its slot waits for it. `adapter` gets what the
// port list says of it.
SlotPlace SlotPlaceFor(const std::string& name, PortMap& map, const std::vector<PortEntry>& present,
                       std::string& adapter);
