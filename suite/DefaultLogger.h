#pragma once
#include "suite/Logger.h"
#include "suite/SystemClock.h"
#include "suite/Threading.h"

#include <ostream>

namespace Avemo {

// The engine's logger when the program installed none: every record, no
// filter, one whole line per record under a lock.
class DefaultLogger : public ILogger {
public:
    DefaultLogger(const boost::shared_ptr<ISystemClock>& clock, IThreadFactory& threads);

    void log(int level, const char* format, const char* file, const char* function, int line, ...) override
        __attribute__((format(printf, 3, 7)));
    void logEvent(const std::string& name, const std::map<std::string, std::string>& attributes) override;
    void setOutputStream(std::ostream* stream);

private:
    boost::shared_ptr<ILock> m_lock;
    boost::shared_ptr<ISystemClock> m_clock;
    std::ostream* m_stream;
};

} // namespace Avemo
