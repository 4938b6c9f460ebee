// Shutdown after an audio loop that ended by itself (a frame that could not be
// classified sets only the stop flag): the audio-level thread must still end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../web/web_client.h"
#include "app_context.h"
#include "app_life.h"
#include "audio_level_service.h"
#include "test_support.h"

namespace {

TEST(AppLife, ALoopThatEndsByItselfStillStopsTheServiceThread) {
    temp_dir home("sonivale-life");
    mkdir(home.file("html").c_str(), 0755);
    {
        std::ofstream amixer(home.file("amixer"));
        amixer << "#!/bin/sh\nexit 0\n";
    }
    chmod(home.file("amixer").c_str(), 0755);
    std::string log = home.file("app.log");
    setenv("TK_APP_HOME", home.path.c_str(), 1);
    setenv("TSDK_LOG", log.c_str(), 1);

    Set_AppContext_Defaults();
    settings.app_name = "sonivaleGunshot";
    settings.log_path = log.c_str();
    settings.log_path2 = log.c_str();
    ASSERT_EQ(tsdk_init(&settings), 0);
    ASSERT_EQ(Initilize_websockets(), 1);
    ASSERT_TRUE(webtest::wait_for_port(WEB_SERVICE_PORT, 5000));

    stop.store(1);  // what a classification failure leaves behind; no signal came
    EXPECT_EQ(Run_Audio_Loop(), 1);  // a stop, not a capture failure
    std::atomic<bool> done{false};
    std::thread shutdown([&] {
        Shutdown_Application();
        done.store(true);
    });
    for (int i = 0; i < 1000 && !done.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool ended = done.load();
    if (!ended) force_exit_webserver.store(1);  // let the hung shutdown finish
    shutdown.join();
    EXPECT_TRUE(ended) << "the shutdown waited for a service thread nobody stopped";

    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    size_t thread_end = text.find("[Tarvik:sonivale] Audio Level Indicator Thread Exiting ....\n");
    ASSERT_NE(thread_end, std::string::npos) << text;
    EXPECT_LT(thread_end, text.find("[Tarvik:sonivale] Sonivale App exiting"));
    unsetenv("TSDK_LOG");
    unsetenv("TK_APP_HOME");
}

}  // namespace
