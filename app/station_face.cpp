/*
 * Turns the core's slot views and list counts into the strings and flags the station window shows.
 * FaceOf picks a word, a tone and whether the clock matters from the slot's state, and joins the
 * particulars that are known. The other functions answer the window's questions: when a slot's
 * clock starts over, how elapsed time and counts read, whether Release or Provision again may be
 * offered and what each asks, and which present port a remembered port name stands for.
 */
#include "app/station_face.h"

#include "station/port_lookup.h"

#include <vector>

namespace {

// Puts " · " between the parts, with none before the first: {"a", "b"} gives "a · b", and an empty
// list gives an empty string.
std::string Joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : " \u00b7 ") + part;
    return text;
}

std::string EntryText(const Entry& entry)
{
    std::string text = "MDN " + entry.mdn + " (line " + std::to_string(entry.line) + ")";
    // WaitsForAPerson is asked before the state, so an entry that waits reads that way whatever
    // its state. A state other than Tied or Free adds nothing.
    if (WaitsForAPerson(entry))
        text += ", waits for a person to release it";
    else if (entry.state == EntryState::Tied)
        text += ", tied to this modem";
    else if (entry.state == EntryState::Free)
        text += ", released";
    return text;
}

// A run that ended with an entry: its word by how it ended; one stopped
// before it had an entry was nobody's.
void EndedRun(const SlotView& view, SlotFace& face)
{
    // A missing entry or result counts as a stop, whatever the slot's state. TimedOut and PortLost
    // fall through with Failed into FAIL.
    if (!view.entry || !view.result || view.result->ending == RunProgress::Ending::Stopped) {
        face.word = "STOPPED";
        face.tone = SlotTone::Stopped;
    } else if (view.result->ending == RunProgress::Ending::Success) {
        face.word = "PASS";
        face.tone = SlotTone::Pass;
    } else {
        face.word = "FAIL";
        face.tone = SlotTone::Fail;
    }
}

}  // namespace

SlotFace FaceOf(const SlotView& view)
{
    SlotFace face;
    face.text = view.text;
    // `timed` starts true, and only NoPort, Empty and Stopped turn it off. These three also keep
    // the default Quiet tone.
    face.timed = true;
    switch (view.state) {
    case SlotState::NoPort:
        face.word = "NO PORT";
        face.timed = false;
        break;
    case SlotState::Empty:
        face.word = "EMPTY";
        face.timed = false;
        break;
    case SlotState::Settling:
        face.word = "MODEM FOUND";
        face.tone = SlotTone::Busy;
        break;
    case SlotState::Starting:
        face.word = "STARTING";
        face.tone = SlotTone::Busy;
        break;
    case SlotState::Running:
        face.word = "RUNNING";
        face.tone = SlotTone::Busy;
        break;
    case SlotState::Passed:
    case SlotState::Failed:
        // Passed and Failed alike take their word from the run's result, not from the state.
        EndedRun(view, face);
        break;
    case SlotState::UsedUp:
        face.word = "USED UP";
        face.tone = SlotTone::Attention;
        break;
    case SlotState::Refused:
        face.word = "IN ANOTHER SLOT";
        face.tone = SlotTone::Attention;
        break;
    case SlotState::AlreadyProvisioned:
        face.word = "ALREADY DONE";
        face.tone = SlotTone::Attention;
        break;
    case SlotState::StoreUnavailable:
        face.word = "STORE DOWN";
        face.tone = SlotTone::Attention;
        break;
    case SlotState::StoreRefused:
        face.word = "STORE REFUSED";
        face.tone = SlotTone::Attention;
        break;
    case SlotState::WrongModem:
        face.word = "WRONG MODEM";
        face.tone = SlotTone::Attention;
        break;
    case SlotState::Stopped:
        face.word = "STOPPED";
        face.timed = false;
        break;
    }
    // The particulars come in a fixed order: entry, serial, rate, signal. Each is added only when
    // the view has it.
    std::vector<std::string> details;
    if (view.entry)
        details.push_back(EntryText(*view.entry));
    if (view.serial)
        details.push_back("serial " + *view.serial);
    if (view.rate)
        details.push_back(std::to_string(*view.rate) + " baud");
    if (view.dbm)
        details.push_back(std::to_string(*view.dbm) + " dBm");
    face.details = Joined(details);
    return face;
}

bool ClockRestarts(SlotState before, SlotState after)
{
    // The same state never restarts the clock, and Starting to Running keeps counting. Any other
    // change restarts it, Running back to Starting included.
    return before != after && !(before == SlotState::Starting && after == SlotState::Running);
}

std::string ElapsedText(uint32_t ms)
{
    // Truncates to whole seconds. 3723000 ms gives 3723 s, which is 1 hour, 2 minutes and 3
    // seconds: "1:02:03". 7000 ms gives "0:07", and 999 ms gives "0:00". Minutes get no padding
    // when there are no hours.
    const uint32_t seconds = ms / 1000;
    const uint32_t hours = seconds / 3600;
    const uint32_t minutes = seconds / 60 % 60;
    auto two = [](uint32_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (hours > 0)
        return std::to_string(hours) + ":" + two(minutes) + ":" + two(seconds % 60);
    return std::to_string(minutes) + ":" + two(seconds % 60);
}

std::string CountsText(const ListCounts& counts)
{
    std::vector<std::string> parts = {std::to_string(counts.used) + " used",
                                      std::to_string(counts.claimed) + " claimed"};
    // The tied count appears only when it is above zero.
    if (counts.tied > 0)
        parts.push_back(std::to_string(counts.tied) + " tied");
    parts.push_back(std::to_string(counts.free) + " left (of " + std::to_string(counts.Total()) + ")");
    return Joined(parts);
}

bool Releasable(const SlotView& view, bool inRun)
{
    // The slot's copy of a claimed entry says it runs: only the store's
    // answer to the run's end makes it tied.
    return view.entry && !inRun && !ReleaseRefusal(*view.entry);
}

std::string ReleaseQuestion(const std::string& slot, const Entry& entry)
{
    const std::string modem = entry.serial ? "the modem with serial " + *entry.serial : "the modem without a serial";
    return "Release MDN " + entry.mdn + " (line " + std::to_string(entry.line) + " of the work list)? It is " +
           EntryStateName(entry.state) + " for " + modem + " in " + slot +
           "; released, it goes to the next modem, and this modem gets another MDN when it is tried again.";
}

std::string ReleasedText(const Entry& was)
{
    return "MDN " + was.mdn + " released: line " + std::to_string(was.line) + " of the work list is free again";
}

bool Reprovisionable(const SlotView& view)
{
    // All three must hold: the state, a known serial, and the earlier provisioning.
    return view.state == SlotState::AlreadyProvisioned && view.serial && view.provisioned;
}

std::string ReprovisionQuestion(const std::string& slot, const SlotView& view)
{
    // Without a serial or an earlier provisioning, the question gets empty text in their places;
    // Reprovisionable requires both.
    const std::string serial = view.serial.value_or("");
    const std::string mdn = view.provisioned ? view.provisioned->mdn : std::string();
    return "Provision the modem with serial " + serial + " in " + slot + " again? It is " +
           (view.provisioned ? AlreadyProvisionedText(*view.provisioned) : std::string("provisioned")) +
           "; a new run gives it the next MDN of the work list, MDN " + mdn + " stays used, and the run is recorded "
           "as provisioned again.";
}

bool NamesPort(const PortEntry& entry, const std::string& name)
{
    // Any one of the three names matching is enough.
    return name == entry.byPath || name == entry.byId || name == entry.devicePath;
}

SlotPlace SlotPlaceFor(const std::string& name, PortMap& map, const std::vector<PortEntry>& present,
                       std::string& adapter)
{
    const SlotPlaceLookup lookup = LookUpSlotPlace(name, map);
    // A remembered name that names no port today (a folder now, say) is
    // waited for like a port that is not plugged in.
    SlotPlace place = lookup.place.value_or(SlotPlace{name, PortId{name, name}});
    // Stays "not plugged in" unless a present port answers to the name. The first port that does
    // gives the description, and both the slot and its port take that port's present name.
    adapter = "not plugged in";
    for (const PortEntry& entry : present) {
        if (!NamesPort(entry, name))
            continue;
        adapter = entry.DescriptionWithSlot();
        place.name = place.port.name = entry.name;
        break;
    }
    return place;
}
