/*
 * Folds the machine's events, each stamped with its tick, into fields that StatusText, WaitAt and
 * Permille read back at any later tick, so a face can redraw between events. RunStarted clears
 * what the previous run left, except the end position, which is read only after RunEnded sets it
 * again. ResultOf turns a finished run's report into the word and text shown until the next start.
 */
#include "provisioning/run_progress.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/overload.h"

namespace {

std::string Seconds(uint32_t ms)
{
    // Whole seconds, cut down: 12 900 ms reads "12 s".
    return std::to_string(ms / 1000) + " s";
}

}  // namespace

void RunProgress::OnEvent(const ProvisioningEvent& event, uint32_t now)
{
    std::visit(Overload{
                   [this](const RunStarted&) {
                       running = true;
                       index = 0;
                       count = 0;
                       step.clear();
                       updateStep = false;
                       waitStart.reset();
                       portAway = false;
                       result.reset();
                   },
                   [this](const StepBegun& begun) {
                       index = begun.index;
                       count = begun.count;
                       step = begun.step;
                       updateStep = begun.isUpdate;
                       // A new step shows no wait time until its own WaitBegun arrives.
                       waitStart.reset();
                   },
                   [this, now](const WaitBegun& wait) {
                       waitStart = now;
                       waitLimitMs = wait.limitMs;
                   },
                   [this](const PortLost&) { portAway = true; },
                   [this](const PortBack&) { portAway = false; },
                   [this, now](const RunEnded& ended) {
                       // The bar stays where the run stopped; full after a success.
                       endPermille = ended.report.result == RunOutcome::Success ? 1000 : Permille(now);
                       running = false;
                       result = ResultOf(ended.report);
                   },
                   // What is logged, read or adopted moves no bar.
                   [](const LogText&) {},
                   [](const SerialRead&) {},
                   [](const SignalRead&) {},
                   [](const RateAdopted&) {},
               },
               event);
}

std::string RunProgress::StatusText(uint32_t now) const
{
    if (!running)
        return {};
    if (step.empty())
        return "Starting";
    std::string text;
    // The update warning replaces the step text only once its wait has begun.
    if (updateStep && waitStart)
        text = "Over-air update \u2014 do not unplug the modem";
    else if (index > 0)
        text = "Step " + std::to_string(index) + " of " + std::to_string(count) + " \u00b7 " + step;
    else
        text = step;
    if (portAway)
        text += " \u00b7 the port went away, waiting for it";
    if (const std::optional<Wait> wait = WaitAt(now))
        text += " \u00b7 " + Seconds(wait->elapsedMs) + " (up to " + Seconds(wait->limitMs) + ")";
    return text;
}

std::optional<RunProgress::Wait> RunProgress::WaitAt(uint32_t now) const
{
    if (!running || !waitStart)
        return std::nullopt;
    // Elapsed time is capped at the limit, so the status text never shows more than its "(up to
    // ...)".
    return Wait{std::min(TicksSince(now, *waitStart), waitLimitMs), waitLimitMs};
}

int RunProgress::Permille(uint32_t now) const
{
    if (!running)
        return endPermille;
    if (count <= 0 || index <= 0)
        return 0;
    // Take step 3 of 9 with 15 s gone of a 30 s wait: done is 2 + 0.5, giving 1000 * 2.5 / 9 =
    // 277. A zero limit adds nothing.
    double done = index - 1;
    if (const std::optional<Wait> wait = WaitAt(now); wait && wait->limitMs > 0)
        done += static_cast<double>(wait->elapsedMs) / wait->limitMs;
    return static_cast<int>(1000.0 * done / count);
}

RunProgress::Result RunProgress::ResultOf(const RunReport& report)
{
    const std::string at = report.failedStep.empty() ? std::string() : " at " + report.failedStep;
    switch (report.result) {
    case RunOutcome::Success:
        return {Ending::Success, "Success",
                "MDN " + report.inputs.mdn + " programmed in " + Seconds(report.durationMs + 500)};
    case RunOutcome::Interrupted:
        return {Ending::Stopped, "Stopped", "Stopped by the user" + at};
    case RunOutcome::Error:
    case RunOutcome::OpenFailed:
    case RunOutcome::NoModem:
        break;
    }
    // A failure is first told by how the last begun step ended; a report with no steps counts as
    // Failed.
    const StepEnd how = report.steps.empty() ? StepEnd::Failed : report.steps.back().end;
    // Shows the port's name with its device in parentheses, or the device alone when the name is
    // empty or the same.
    const std::string port = report.inputs.port.name.empty() || report.inputs.port.name == report.inputs.port.device
                                 ? report.inputs.port.device
                                 : report.inputs.port.name + " (" + report.inputs.port.device + ")";
    switch (how) {
    case StepEnd::TimedOut:
        return {Ending::TimedOut, "Failed",
                "Stopped" + at + ": no answer within " + Seconds(report.steps.back().limitMs)};
    case StepEnd::PortLost:
        return {Ending::PortLost, "Failed", "Stopped" + at + ": " + port + " disappeared"};
    case StepEnd::Done:
    case StepEnd::Failed:
    case StepEnd::Stopped:
        break;
    }
    // Only when the last step neither timed out nor lost its port do the outcome, and then the
    // refusing line, decide the text.
    if (report.result == RunOutcome::NoModem)
        return {Ending::Failed, "Failed", "No modem answered on " + port};
    if (report.result == RunOutcome::OpenFailed)
        return {Ending::Failed, "Failed", port + " could not be opened"};
    return {Ending::Failed, "Failed", "Stopped" + at + (report.errorLine ? ": " + *report.errorLine : std::string())};
}
