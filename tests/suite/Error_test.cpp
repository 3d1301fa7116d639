/*
 * Exercises Avemo::Error: its constructors with a code, an optional subcode, a message and no
 * cause, one cause or a list of causes; describe(), which joins a message with its causes;
 * equality; the factories that build errors from errno and getaddrinfo results; and the log lines
 * it writes. Each test builds errors directly and checks accessors or produced text, so no error
 * depends on state left by another test, except errno, which two tests set just before the factory
 * that reads it.
 */
#include "suite/Error.h"

#include "suite/support/LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace {

using Avemo::Error;

TEST(Error, ConstructorsFillCodeSubcodeAndCauses)
{
    // The cause uses the three-argument form (code, subcode, message) and the other the
    // two-argument form, so the list case below mixes a subcode with none.
    const Error cause(25, ECONNRESET, "reset");
    const Error other(26, "other");

    // A default error is not an error, yet the test expects it to report code 30 with subcode 0;
    // an error built with code 0 and a message is an error, so isError() does not rest on the code
    // being nonzero.
    const Error none;
    EXPECT_FALSE(none.isError());
    EXPECT_EQ(none.code(), 30);
    EXPECT_EQ(none.subcode(), 0);
    EXPECT_TRUE(Error(0, "Latency test failed").isError());

    // With a single cause, cause() and causes()[0] are compared as the same pointer, and a subcode
    // left out reads back as 0.
    const Error withCause(3, "Cannot read: ", cause);
    ASSERT_TRUE(withCause.cause());
    EXPECT_EQ(*withCause.cause(), cause);
    ASSERT_EQ(withCause.causes().size(), 1u);
    EXPECT_EQ(withCause.causes()[0], withCause.cause());
    EXPECT_EQ(withCause.subcode(), 0);

    const Error withSubcode(3, 7, "x", cause);
    EXPECT_EQ(withSubcode.subcode(), 7);
    EXPECT_EQ(withSubcode.causes().size(), 1u);

    // The list form keeps the given order, and cause() is its first entry.
    const Error fromList(0, "Latency test failed", std::vector<Error>{other, cause});
    ASSERT_EQ(fromList.causes().size(), 2u);
    EXPECT_EQ(*fromList.causes()[0], other);
    EXPECT_EQ(*fromList.causes()[1], cause);
    EXPECT_EQ(fromList.cause(), fromList.causes()[0]);

    // An empty list gives a null cause() and no causes at all.
    const Error fromEmpty(0, "none", std::vector<Error>{});
    EXPECT_FALSE(fromEmpty.cause());
    EXPECT_TRUE(fromEmpty.causes().empty());
}

// What a user reads: the message with its causes, however deep.
TEST(Error, DescriptionCarriesTheCauses)
{
    // fromErrno takes its message from strerror, so the expected texts below are built at run time
    // rather than written as literals.
    const Error reset = Error::fromErrno(ECONNRESET);
    // The expected texts show the joining rules: a message ending in ": " is followed directly by
    // its cause; one without punctuation gets ": " added; one ending in "." gets a space; a cause
    // with an empty message is passed through to its own cause; a cause repeating its parent's
    // message is said once; and several causes are joined with "; ".
    struct Case {
        Error error;
        std::string text;
    } cases[] = {
        {Error(), ""},
        {Error(3, "Protocol error"), "Protocol error"},
        {Error(3, "Cannot read: ", reset), std::string("Cannot read: ") + std::strerror(ECONNRESET)},
        {Error(3, "Cannot read: ", Error(3, "Cannot read from socket (0 bytes read)")),
         "Cannot read: Cannot read from socket (0 bytes read)"},
        {Error(1, "Cannot read", Error(21, "Could not read bytes from result")),
         "Cannot read: Could not read bytes from result"},
        {Error(1, "Protocol error", Error(23, "Protocol error")), "Protocol error"},
        {Error(1, 104, "Cannot read from socket: ", reset), std::string("Cannot read from socket: ") + std::strerror(ECONNRESET)},
        {Error(0, "Latency test failed", std::vector<Error>{Error(1, "Cannot write: ", reset), Error(2, "Latency test failed for HTTP")}),
         std::string("Latency test failed: Cannot write: ") + std::strerror(ECONNRESET) + "; Latency test failed for HTTP"},
        {Error(4, "Cannot write: ", Error(9, "", Error(25, "deep"))), "Cannot write: deep"},
        // A failure wrapped again at another layer under the same words is
        // said once, with what caused it.
        {Error(1, "Hello handshake failed with the server",
               Error(23, "Hello handshake failed with the server",
                     Error(1, 0, "Cannot read from socket: ", Error(25, 11, "Timed out after 3000 ms")))),
         "Hello handshake failed with the server: Cannot read from socket: Timed out after 3000 ms"},
        {Error(1, "Socket could not be initialized",
               Error(17, "Timeout occurred in connect.", Error(17, "Timed out after 3000 ms"))),
         "Socket could not be initialized: Timeout occurred in connect. Timed out after 3000 ms"},
        {Error(1, "Protocol error", Error(23, "Protocol error", Error(23, "the server answered: ERROR busy"))),
         "Protocol error: the server answered: ERROR busy"},
        {Error(0, "Latency test failed",
               std::vector<Error>{Error(1, "Latency test failed", Error(1, "Cannot read: ", reset)),
                                  Error(2, "No HTTP URL available")}),
         std::string("Latency test failed: Cannot read: ") + std::strerror(ECONNRESET) + "; No HTTP URL available"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error.describe(), c.text);
}

// The first pair differs only in its causes and compares equal; each later pair differs in just
// one of subcode, code or message and compares unequal.
TEST(Error, EqualityIgnoresCauses)
{
    EXPECT_EQ(Error(3, 1, "m", Error(1, "a")), Error(3, 1, "m", Error(2, "b")));
    EXPECT_FALSE(Error(3, 1, "m") == Error(3, 2, "m"));
    EXPECT_FALSE(Error(3, "m") == Error(4, "m"));
    EXPECT_FALSE(Error(3, "m") == Error(3, "n"));
}

TEST(Error, FactoriesFromSystemResults)
{
    struct Case {
        const char* name;
        Error error;
        int code;
        int subcode;
        std::string message;
    };
    // errno is set first because for EAI_SYSTEM the test expects the errno value: code 25 with
    // subcode ECONNRESET, the same as fromErrno would give.
    errno = ECONNRESET;
    const Error gaiSystem = Error::fromGaiError(EAI_SYSTEM);
    // Zero from either source is not turned into a non-error: both give code 29 with "Unknown
    // error".
    const std::vector<Case> cases = {
        {"errno 0", Error::fromErrno(0), 29, 0, "Unknown error"},
        {"gai 0", Error::fromGaiError(0), 29, 0, "Unknown error"},
        {"errno", Error::fromErrno(ENOENT), 25, ENOENT, std::strerror(ENOENT)},
        {"gai", Error::fromGaiError(EAI_NONAME), 26, EAI_NONAME, gai_strerror(EAI_NONAME)},
        {"gai system", gaiSystem, 25, ECONNRESET, std::strerror(ECONNRESET)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.subcode(), c.subcode);
        EXPECT_EQ(c.error.message(), c.message);
    }
    // fromLastErrno reads errno when it is called, here EPIPE.
    errno = EPIPE;
    EXPECT_EQ(Error::fromLastErrno().subcode(), EPIPE);
}

TEST(Error, LogLinesCarryContextSubcodeAndMessage)
{
    // The capture collects the log lines written while it is in scope, in order.
    KestrunTest::LogCapture log;
    // Each line is the context, ": [", the subcode, "] " and the message; an empty context is
    // replaced by the level word, "Warning" or "Error".
    Error(25, ECONNREFUSED, "Connection refused").logWarning("Connect failed");
    Error(17, "Timeout").logWarning("");
    // The percent signs must come out literally, since the message is never used as a printf
    // format.
    Error(14, "100% %s %n").logError("");
    // A context that ends in its own colon gets no second one.
    Error(26, -2, "Name or service not known").logWarning("Failed to resolve host x.invalid: ");
    // One line per call above, four in all, in call order.
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].level, Avemo::LogWarning);
    EXPECT_EQ(lines[0].message, "Connect failed: [" + std::to_string(ECONNREFUSED) + "] Connection refused");
    EXPECT_EQ(lines[1].message, "Warning: [0] Timeout");
    EXPECT_EQ(lines[2].level, Avemo::LogError);
    EXPECT_EQ(lines[2].message, "Error: [0] 100% %s %n") << "outside text is never a format";
    EXPECT_EQ(lines[3].message, "Failed to resolve host x.invalid: [-2] Name or service not known");
}

} // namespace
