/*
 * Creates a temporary folder and runs openssl through the shell to make two self-signed CAs and a
 * server certificate signed by the first. testCertificates() does this once, through a
 * function-local static, and returns the same paths on every call. A second static removes the
 * folder when the program ends. Any failed step leaves dir empty, so callers can tell.
 */
#include "common/TestCertificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace TestSupport {

std::string makeTempDir(const std::string& tag)
{
    std::string pattern = (std::filesystem::temp_directory_path() / ("kestrun-" + tag + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer. It returns
    // null on failure, which becomes "".
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

namespace {

// True only when the shell command exits with 0; its output is discarded.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TestCertificates make()
{
    TestCertificates c;
    const std::string dir = makeTempDir("certs");
    if (dir.empty())
        return c;
    {
        std::ofstream ext(dir + "/ext.cnf");
        // The server certificate takes its names and usage from this extension file.
        ext << "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:*.example,DNS:*.kestrun.example\n"
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n";
    }
    // P-256 EC keys; -nodes leaves the keys unencrypted, so no passphrase is asked for.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The && chain runs in order and stops at the first failure. The CA must exist before it signs
    // the server's request. The other CA signs nothing.
    const bool ok =
        sh("cd " + dir + " && openssl req -x509 " + key +
           " -keyout ca.key -out ca.crt -days 2 -subj '/CN=kestrun test CA'") &&
        sh("cd " + dir + " && openssl req -x509 " + key +
           " -keyout other.key -out other.crt -days 2 -subj '/CN=kestrun other CA'") &&
        sh("cd " + dir + " && openssl req " + key + " -keyout server.key -out server.csr -subj '/CN=localhost'") &&
        sh("cd " + dir +
           " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
           " -days 2 -extfile ext.cnf");
    if (!ok)
        return c;
    // The paths are filled only when every command succeeded.
    c.dir = dir;
    c.caCert = dir + "/ca.crt";
    c.serverCert = dir + "/server.crt";
    c.serverKey = dir + "/server.key";
    c.otherCaCert = dir + "/other.crt";
    return c;
}

struct Cleanup {
    std::string dir;
    ~Cleanup()
    {
        if (!dir.empty()) {
            std::error_code ec;
            // The error_code overload reports failure instead of throwing from a destructor.
            std::filesystem::remove_all(dir, ec);
        }
    }
};

} // namespace

const TestCertificates& testCertificates()
{
    // A function-local static is initialised once, even under concurrent first calls. cleanup is
    // constructed after certs, so it is destroyed first at exit, while certs still holds the
    // folder path.
    static const TestCertificates certs = make();
    static Cleanup cleanup{certs.dir};
    return certs;
}

} // namespace TestSupport
