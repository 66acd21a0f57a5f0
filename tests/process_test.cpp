#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "scratch.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#endif

namespace {

std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool running(const std::string& imageName) {
    const platform::Result<bool> found = platform::processRunning(imageName);
    EXPECT_TRUE(found.ok()) << found.failure().text;
    return found.ok() && found.value();
}

TEST(ProcessRunning, FindsAnImageByItsNameWithoutLetterCase) {
    const std::string own = testing_support::ownImageName();
    EXPECT_TRUE(running(own)) << own;
    EXPECT_TRUE(running(upperCase(own))) << own;
    EXPECT_FALSE(running("no-such-image-" + own));
}

#ifndef _WIN32
/// Waits up to 10 seconds for the listing to say `expected` of `imageName`.
bool becomes(bool expected, const std::string& imageName) {
    for (int look = 0; look < 1000; ++look) {
        if (running(imageName) == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A name longer than the 15 bytes that the kernel keeps is found by those; a process that has
// ended holds no file, so it no longer counts even before its parent has collected it.
TEST(ProcessRunning, AProcessCountsUntilItEnds) {
    testing_support::Scratch scratch;
    const std::string image = "Server-" + std::to_string(::getpid()) + "-long-name.exe";
    const std::filesystem::path program = scratch.root() / image;
    std::filesystem::copy_file("/bin/sleep", program);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), image.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(becomes(true, upperCase(image)));
    ::kill(child, SIGKILL);
    EXPECT_TRUE(becomes(false, image));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}
#endif

}  // namespace
