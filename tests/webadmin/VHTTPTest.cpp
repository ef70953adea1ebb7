// The HTTP module: its two listeners from "AdminListener" and "UserListener", a value that is no
// dictionary refused as its settings rule says, the listener by kind, the WebUser port, and the
// monitor page with a busy session of each listener.

// system
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// web
#include "web/VMutableData.h"

// webadmin
#include "webadmin/VHTTP.h"

// tests
#include "tests/kernel/KernelTestSupport.h"

namespace {

using namespace kerneltest;

ZBRef<VSettings> settingsOf(const std::string& text)
{
    const char* cursor = text.c_str();
    ZTError error = nullptr;
    ZTDictionary* read = ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject);
    EXPECT_NE(read, nullptr) << text;
    auto settings = ZBRef<VSettings>::adopt(new VSettings(*read, ZTObject::plainObject));
    read->release();
    return settings;
}

std::string ports(unsigned short plain, unsigned short secure, int channels)
{
    return "{ MaxInputChannels = " + std::to_string(channels) + "; Ports = ( { PortNumber = " +
           std::to_string(plain) + "; PortAddress = 127.0.0.1; }, { PortNumber = " + std::to_string(secure) +
           "; PortAddress = 127.0.0.1; InitialSecurity = on; } ); }";
}

class HTTPModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        ApplicationDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(PELUM_SOURCE_DIR "/web/interface", ZTObject::plainObject));
        EXPECT_EQ(WebUserPort(false), 0u) << "no module yet";
        module = ZBRef<VHTTP>::adopt(new VHTTP());
    }
    void TearDown() override
    {
        module->close();
        module = nullptr;
        ApplicationDirectoryName = nullptr;
    }

    ZBRef<VHTTP> module;
    unsigned short a = freePort(), as = freePort(), u = freePort(), us = freePort();
};

TEST_F(HTTPModule, ListenersSettingsAndKinds)
{
    ZBAutoreleasePool pool;
    ASSERT_TRUE(module->setSettings(settingsOf("{ LogLevel = 5; AdminListener = " + ports(a, as, 7) +
                                               "; UserListener = " + ports(u, us, 9) + "; }").get()));
    char admin[] = "Admin", user[] = "User", other[] = "x";
    VListener* adminListener = module->getListener(admin);
    VListener* userListener = module->getListener(user);
    EXPECT_NE(adminListener, userListener);
    EXPECT_EQ(module->getListener(other), userListener);
    EXPECT_EQ(module->getListener(nullptr), userListener);
    EXPECT_TRUE(eventually([&] { return adminListener->getFirstPort(true) == as; }));
    EXPECT_TRUE(eventually([&] { return WebUserPort(false) == u && WebUserPort(true) == us; }));
    EXPECT_EQ(adminListener->getDispatcher()->getMaxStreams(), 7);
    EXPECT_EQ(userListener->getDispatcher()->getMaxStreams(), 9);

    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(module->getSettings());
    VSettings* sub = nullptr;
    ASSERT_TRUE(stored->getSubOptions(&sub, &VHTTP::keyAdminListener));
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(stored->getSubOptions(&sub, &VHTTP::keyUserListener));
    ASSERT_NE(sub, nullptr);

    // "AdminListener" that is no dictionary: refused, the WebAdmin listener kept, the WebUser
    // listener still applied; "UserListener" that is none: refused at once.
    EXPECT_FALSE(module->setSettings(settingsOf("{ AdminListener = nonsense; UserListener = " +
                                                ports(u, us, 11) + "; }").get()));
    EXPECT_EQ(adminListener->getDispatcher()->getMaxStreams(), 7);
    EXPECT_EQ(userListener->getDispatcher()->getMaxStreams(), 11);
    EXPECT_FALSE(module->setSettings(settingsOf("{ AdminListener = " + ports(a, as, 3) +
                                                "; UserListener = (); }").get()));
    EXPECT_EQ(adminListener->getDispatcher()->getMaxStreams(), 3);
    EXPECT_EQ(userListener->getDispatcher()->getMaxStreams(), 11);
    // An entry that names its ports alone keeps the built-in channel limit.
    EXPECT_TRUE(module->setSettings(settingsOf("{ AdminListener = { Ports = ( { PortNumber = " +
                                               std::to_string(a) + "; PortAddress = 127.0.0.1; } ); };"
                                               " UserListener = " + ports(u, us, 11) + "; }").get()));
    EXPECT_EQ(adminListener->getDispatcher()->getMaxStreams(), VHTTP::adminChannels);
}

TEST_F(HTTPModule, MonitorPageShowsTheBusySessions)
{
    ZBAutoreleasePool pool;
    ASSERT_TRUE(module->setSettings(settingsOf("{ AdminListener = " + ports(a, as, 5) +
                                               "; UserListener = " + ports(u, us, 5) + "; }").get()));
    // Both listeners start on their own threads: wait until each takes a connection.
    for (unsigned short port : {a, u})
        ASSERT_TRUE(eventually([&] {
            int fd = connectTo(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        })) << port;
    char path[] = "HTTP";
    std::string text;
    // The probe's session ends soon after its connection.
    EXPECT_TRUE(eventually([&] {
        ZBRef<VMutableData> idle = ZBRef<VMutableData>::adopt(VHTTP::WebMonitor(nullptr, path));
        text.assign(idle->bytes(), idle->length());
        return text.find("WebAdmin sessions: 0. WebUser sessions: 0.") != std::string::npos;
    })) << text;
    EXPECT_EQ(text.find("<TR><TD>"), std::string::npos);
    EXPECT_EQ(text.find("^"), std::string::npos);

    // One client each, silent: their sessions wait for a request.
    int one = connectTo(a), two = connectTo(u);
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    ASSERT_TRUE(eventually([&] {
        ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(VHTTP::WebMonitor(nullptr, path));
        text.assign(page->bytes(), page->length());
        // Busy at once; in its state once its thread runs the request's reading.
        return text.find("WebAdmin sessions: 1. WebUser sessions: 1.") != std::string::npos &&
               text.find("<TD>receiving a request</TD>") != std::string::npos;
    })) << text;
    ::close(one);
    ::close(two);
}

}  // namespace
