#pragma once
// The privacy notice that a configuration may require the user to accept
// before any test runs. An acceptance is remembered in the settings for the
// configured number of days.
#include "cli/settings/SettingsStorage.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace Avemo::CLI {

// Seconds since the Unix epoch of the last acceptance.
inline constexpr const char* kGdprTimeStampKey = "Settings.GDPRTimeStamp";
// The option that accepts in advance.
inline constexpr const char* kAcceptGdprOption = "--accept-gdpr";

// Where the notice is shown and answered.
struct ConsentConsole {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool outIsTerminal;
};

// Standard input, output and error; a terminal when descriptor 1 is one.
ConsentConsole standardConsole();

// True when the last acceptance is older than days (always for days 0, and
// without a recorded acceptance). Exact for every stamp the file may hold.
bool gdprConsentExpired(SettingsStorage& settings, int days, int64_t nowSeconds);

// Records an acceptance at nowSeconds; false when the settings could not be saved.
bool recordGdprConsent(SettingsStorage& settings, int64_t nowSeconds);

// Shows the notice on the error stream, then takes the answer: accepted in
// advance, typed at a terminal (yes or y in any case, as the whole line; an
// empty line asks again), or, without a terminal on standard output, the hint
// to run interactively or with the option. True only when accepted; the
// confirmation is the caller's, once it knows whether the acceptance was
// recorded. The end of input, or a failed read, is a refusal.
bool askConsent(const std::string& message, const std::string& optionText, bool preAccepted,
                ConsentConsole& console);

enum class ConsentOutcome { StillValid, Recorded, NotRecorded, Refused };

// Asks when the last acceptance has expired, records a new one and confirms
// it on the error stream: "recorded" only when the settings were saved.
ConsentOutcome ensureGdprConsent(SettingsStorage& settings, const std::string& message, int days, bool preAccepted,
                                 ConsentConsole& console, int64_t nowSeconds);

} // namespace Avemo::CLI
