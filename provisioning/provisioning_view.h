#pragma once

#include <string>

struct RunInputs;
struct RunReport;

// What the state machine needs of the face it runs behind: the main dialog,
// or the command line's view without a window.
class ProvisioningView {
public:
    virtual ~ProvisioningView() = default;

    // False before the controls exist or after they are gone: no tick then.
    virtual bool ControlsExist() = 0;
    virtual void SetStartCaption(const std::string& caption) = 0;
    virtual void EnableShowLog() = 0;
    virtual bool IsLogShown() = 0;
    // The Show Log button's action: toggles the log window in or out.
    virtual void OnShowLog() = 0;
    virtual void SetMeterPosition(int position) = 0;
    // Data exchange: controls into fields (save) and fields into controls
    // (load).
    virtual void SaveFields() = 0;
    virtual void LoadFields() = 0;
    // Restarts the 1000 ms period of the poll timer (timer 1).
    virtual void RestartPollTimer() = 0;

    // A run begins with these inputs: nothing has been logged of it yet.
    virtual void RunStarted(const RunInputs&) {}
    // A run has ended, whichever way; everything of it has been logged.
    virtual void RunEnded(const RunReport&) {}
    // The step a run has come to, by its heading's name ("Unlock Module").
    virtual void StepBegun(const std::string&) {}
};

// The view of a face without a window (the command line, benchmarks): no
// controls to move values to, no log to slide, no meter; a run still says
// where it is through the hooks above.
class WindowlessView : public ProvisioningView {
public:
    bool ControlsExist() override { return true; }
    void SetStartCaption(const std::string&) override {}
    void EnableShowLog() override {}
    bool IsLogShown() override { return true; }
    void OnShowLog() override {}
    void SetMeterPosition(int) override {}
    void SaveFields() override {}
    void LoadFields() override {}
    void RestartPollTimer() override {}
};
