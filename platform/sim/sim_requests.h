#pragma once
// Plug and unplug requests that another process (zelpro-sim) hands to the
// simulated host running on a run folder, and the host's answers:
//   <run folder>/requests/<id>.request   written whole by the asking process
//   <run folder>/requests/<id>.answer    written whole by the host, deleted by the asker
// Each request has an id of its own, so answers to processes asking at the same
// time never mix. The host takes a request by deleting it after reading it; an
// asker that waited in vain withdraws its request by deleting it: whichever
// deletion succeeds decides, so a withdrawn request is never carried out and a
// taken one is always answered (unless the host dies first).
//
// A request carries a deadline on the machine's monotonic clock (the same in
// every process, unlike an injected Clock): the host drops, unanswered, a request
// it finds after that, so what a killed asker left behind is never carried out by
// a later host.

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace zelpro::platform::sim {

enum class SimRequestAction { Plug, Unplug };

struct SimRequest {
    SimRequestAction action = SimRequestAction::Plug;
    QString device; // a device name of the farm
};

struct SimAnswer {
    bool done = false;
    QString text; // one line, for the person who asked
};

// The monotonic clock requests are timed on.
using SimRequestClock = std::chrono::steady_clock;

// ---- the asking side ----------------------------------------------------------

struct SimRequestTiming {
    std::chrono::milliseconds takeWithin{5000};    // no host took it by then: nobody runs on the folder
    std::chrono::milliseconds answerWithin{30000}; // after it was taken (an unplug releases volumes first)
    std::chrono::milliseconds poll{10};
};

// How long after an asker stopped waiting a host still carries out its request:
// covers an asker that is slow to withdraw it.
inline constexpr std::chrono::milliseconds kSimRequestGrace{2000};

enum class SimRequestFailure {
    None,         // answered (the answer may still refuse)
    CannotWrite,  // the request could not be written
    NotTaken,     // no host took it in time; it is withdrawn
    NoAnswer,     // taken but not answered in time
    BadAnswer,    // the answer cannot be read or is not for this request
};

struct SimRequestOutcome {
    SimRequestFailure failure = SimRequestFailure::None;
    QString error;   // what went wrong, when failure is not None
    SimAnswer answer; // when failure is None
};

// Writes the request into `runFolder`'s request folder (made when missing) and
// waits for the answer as `timing` says. The calling thread blocks; any thread.
SimRequestOutcome SendSimRequest(const QString& runFolder, const SimRequest& request,
                                 const SimRequestTiming& timing = {});

// Writes one request whole, with the given deadline; gives its id, or nothing
// with `error` set. SendSimRequest uses it; tests use it to leave requests behind.
std::optional<QString> WriteSimRequest(const QString& runFolder, const SimRequest& request,
                                       SimRequestClock::time_point deadline, QString* error);

// ---- the host's side ------------------------------------------------------------

// Makes the request folder; false when it cannot be made, with the system's reason
// in *reason (may be null).
bool MakeSimRequestFolder(const QString& runFolder, QString* reason);

// Takes every request waiting in the folder, then answers them in the order they
// were written, each with what `handler` gives. A request past its deadline is
// dropped unanswered; one that cannot be read is answered as refused. Files of
// other names are left alone.
void AnswerSimRequests(const QString& runFolder, const std::function<SimAnswer(const SimRequest&)>& handler);

} // namespace zelpro::platform::sim
