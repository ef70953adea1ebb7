// A throw-away slapd (Debian's) for the LDAP client tests: a cn=config made with slapadd in a
// temporary folder, suffix o=test loaded with a few entries, version 2 binds allowed, an ACL
// that lets "cn=writer,o=test" change everything but the subtree ou=locked, started on a free
// loopback port and stopped with SIGTERM; shared() is the one of a test program.
#pragma once

// system
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTSockets.h"

// tests
#include "tests/kernel/KernelTestSupport.h"

namespace slapdtest {

inline const char* const config = R"(dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: DIR/slapd.pid
olcAllows: bind_v2

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/inetorgperson.ldif

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcDbDirectory: DIR/db
olcSuffix: o=test
olcRootDN: cn=admin,o=test
olcRootPW: secret
olcDbMaxSize: 104857600
olcSizeLimit: 5
olcAccess: {0}to attrs=userPassword by self write by anonymous auth by * none
olcAccess: {1}to dn.subtree="ou=locked,o=test" by * read
olcAccess: {2}to * by users write by * read
)";

inline const char* const entries = R"(dn: o=test
objectClass: organization
o: test

dn: ou=people,o=test
objectClass: organizationalUnit
ou: people

dn: ou=locked,o=test
objectClass: organizationalUnit
ou: locked

dn: cn=writer,o=test
objectClass: person
cn: writer
sn: writer
userPassword: writerpw
)";

class Slapd {
public:
    static bool available() { return access("/usr/sbin/slapd", X_OK) == 0 && access("/usr/sbin/slapadd", X_OK) == 0; }

    Slapd()
    {
        char pattern[] = "/tmp/pelum-slapd-XXXXXX";
        folder = mkdtemp(pattern);
        std::string text = config;
        for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, folder);
        std::ofstream(folder + "/config.ldif") << text;
        std::ofstream(folder + "/data.ldif") << entries;
        std::string make = "mkdir -p " + folder + "/config " + folder + "/db && /usr/sbin/slapadd -F " + folder +
                           "/config -n0 -l " + folder + "/config.ldif >/dev/null 2>&1 && /usr/sbin/slapadd -F " +
                           folder + "/config -n1 -l " + folder + "/data.ldif >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            ADD_FAILURE() << "slapadd failed in " << folder;
            return;
        }
        port = kerneltest::freePort();
        std::string url = "ldap://127.0.0.1:" + std::to_string(port) + "/";
        std::string configFolder = folder + "/config";
        process = fork();
        if (process == 0) {
            // slapd looks up its host's name at start-up, which waits on the machine's name
            // server when no hosts file knows the name: in a host-name namespace of its own
            // (where the tests may make one) the name is localhost.
            if (unshare(CLONE_NEWUTS) == 0) (void)sethostname("localhost", 9);
            freopen("/dev/null", "w", stderr);
            execl("/usr/sbin/slapd", "slapd", "-h", url.c_str(), "-F", configFolder.c_str(), "-d", "0",
                  (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; i++) {
            int socket = -1;
            if (ZTConnectSocket(&socket, 0x7F000001, port) == nullptr) {
                ZTCloseSocket(&socket);
                return;
            }
            usleep(50000);
        }
        ADD_FAILURE() << "slapd did not answer on port " << port;
    }

    ~Slapd()
    {
        if (process > 0) {
            kill(process, SIGTERM);
            int status = 0;
            for (int i = 0; i < 300 && waitpid(process, &status, WNOHANG) == 0; i++) usleep(50000);
            if (waitpid(process, &status, WNOHANG) == 0) {
                kill(process, SIGKILL);
                waitpid(process, &status, 0);
            }
        }
        std::string remove = "rm -rf " + folder;
        (void)std::system(remove.c_str());
    }

    // An ldapsearch of one attribute of one entry, or "" (for checks by an independent client).
    std::string search(const std::string& base, const std::string& attribute, const char* scope = "base") const
    {
        std::string command = "ldapsearch -LLL -x -o ldif-wrap=no -H ldap://127.0.0.1:" + std::to_string(port) +
                              " -D cn=admin,o=test -w secret -s " + scope + " -b '" + base + "' '(objectclass=*)' '" +
                              attribute + "' 2>/dev/null";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        char buffer[512];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
        return out;
    }

    std::string folder;
    unsigned short port = 0;
    pid_t process = -1;
};

// The one slapd of a test program, started on first use and stopped at exit; null where slapd
// is not installed.
inline Slapd* shared()
{
    static std::unique_ptr<Slapd> instance(Slapd::available() ? new Slapd() : nullptr);
    return instance.get();
}

} // namespace slapdtest
