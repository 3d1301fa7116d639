#include "cli/PrivacyConsent.h"

#include "cli/NoticeText.h"
#include "suite/Logger.h"

#include <boost/algorithm/string/predicate.hpp>

#include <iostream>
#include <unistd.h>

namespace Avemo::CLI {

namespace {

constexpr int64_t SecondsPerDay = 86400;

const char* const RecordedLine = "Notice accepted and recorded. Continuing.";
const char* const NotRecordedLine = "Notice accepted. Continuing.";
const char* const RefusedLine = "Notice not accepted. Exiting.";
const char* const Question = "Do you accept the notice above? Type YES to accept: ";
const char* const Hint = "The notice above must be accepted: run this program interactively, or with this option:";

void showNotice(const std::string& message, std::ostream& err)
{
    const std::string rule(78, '=');
    // The message is configuration text: never a format, shown only as far as
    // it is printable, and indented and wrapped within the rules, so that no
    // line of it can pass for a log record.
    err << rule << "\n\n" << noticeLines(message, rule.size()) << "\n" << rule << "\n\n" << std::flush;
}

bool isAcceptance(const std::string& answer) { return boost::iequals(answer, "yes") || boost::iequals(answer, "y"); }

} // namespace

ConsentConsole standardConsole() { return ConsentConsole{std::cin, std::cout, std::cerr, isatty(1) == 1}; }

bool gdprConsentExpired(SettingsStorage& settings, int days, int64_t nowSeconds)
{
    if (days == 0)
        return true;
    const int64_t stamp = settings.getInt64(kGdprTimeStampKey, 0);
    // An int's worth of days always fits in 64-bit seconds; the stamp comes
    // from a file and may be anything, so the sum is checked.
    const int64_t span = static_cast<int64_t>(days) * SecondsPerDay;
    int64_t expiry = 0;
    if (__builtin_add_overflow(stamp, span, &expiry))
        return span < 0; // beyond the range below every time: expired; above: valid
    return expiry < nowSeconds;
}

bool recordGdprConsent(SettingsStorage& settings, int64_t nowSeconds)
{
    return settings.setInt64(kGdprTimeStampKey, nowSeconds);
}

bool askConsent(const std::string& message, const std::string& optionText, bool preAccepted,
                ConsentConsole& console)
{
    showNotice(message, console.err);
    if (preAccepted)
        return true;
    if (!console.outIsTerminal) {
        console.err << Hint << "\n\n    kestrun " << optionText << "\n" << std::flush;
        return false;
    }
    std::string answer;
    for (;;) {
        console.out << Question << std::flush;
        if (!std::getline(console.in, answer)) {
            // End of input (Ctrl-D) or a read error: no answer will come.
            console.out << "\n" << std::flush;
            break;
        }
        if (!answer.empty())
            break;
    }
    if (isAcceptance(answer))
        return true;
    console.err << RefusedLine << "\n" << std::flush;
    return false;
}

ConsentOutcome ensureGdprConsent(SettingsStorage& settings, const std::string& message, int days, bool preAccepted,
                                 ConsentConsole& console, int64_t nowSeconds)
{
    if (!gdprConsentExpired(settings, days, nowSeconds))
        return ConsentOutcome::StillValid;
    if (!askConsent(message, kAcceptGdprOption, preAccepted, console))
        return ConsentOutcome::Refused;
    // "recorded" only once the settings file holds the acceptance; the
    // storage has logged why it does not.
    const bool recorded = recordGdprConsent(settings, nowSeconds);
    if (!recorded)
        AVEMO_LOG(LogWarning, "The acceptance could not be recorded: the notice will be shown again next time.");
    console.err << (recorded ? RecordedLine : NotRecordedLine) << "\n\n" << std::flush;
    return recorded ? ConsentOutcome::Recorded : ConsentOutcome::NotRecorded;
}

} // namespace Avemo::CLI
