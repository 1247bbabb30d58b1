// The idle check against real cameras: the test camera (Basic and Digest), a port nobody
// listens on, a camera that never answers and cameras whose answers have no end.

#include "Tavrel/RtspServer/CameraCheck.h"

#include <gtest/gtest.h>

#include "Process.h"
#include "RtspServerTestSupport.h"
#include "Tavrel/gst/GRef.h"
#include "TestEnv.h"

namespace Norvane::Tavrel::Test {
namespace {

using namespace std::chrono_literals;
using Outcome = CameraCheckResult::Outcome;

/// Runs one check on a context of its own in this thread, to its end.
CameraCheckResult Check(const CameraCheckTarget& target,
                        std::chrono::milliseconds deadline = kCameraCheckDeadline) {
    const auto context = gst::Adopt(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    std::optional<CameraCheckResult> result;
    auto check = CameraCheck::Start(
        context.get(), target, [&](CameraCheckResult r) { result = std::move(r); }, deadline);
    while (!result)
        g_main_context_iteration(context.get(), TRUE);
    check.reset();
    g_main_context_pop_thread_default(context.get());
    return *result;
}

CameraCheckTarget Target(std::string url, std::optional<std::string> user = {},
                         std::optional<std::string> password = {}) {
    return {std::move(url), std::move(user), std::move(password)};
}

TEST(CameraCheckTest, AnswersBasicAndDigestAsRtspsrcWould) {
    InitGstreamer();
    TestCamera basic("/basic", {"--user", "cam", "--password", "p:w@1"});
    TestCamera digest("/digest", {"--user", "cam", "--password", "secret", "--digest"});
    ASSERT_TRUE(basic.Ready() && digest.Ready());

    auto good = Check(Target(basic.Url(), "cam", "p:w@1"));
    EXPECT_EQ(good.outcome, Outcome::kAnswering) << good.error;
    EXPECT_EQ(good.codec, "H264");
    good = Check(Target(digest.Url(), "cam", "secret"));
    EXPECT_EQ(good.outcome, Outcome::kAnswering) << good.error;
    EXPECT_EQ(good.codec, "H264");
    // Credentials in the URL count when the camera has none of its own. (A camera of the RTSP
    // server library answers 503 to a DESCRIBE that comes while it tears down the media of the
    // one before: each check here has a camera of its own.)
    TestCamera third("/third", {"--user", "cam", "--password", "secret", "--digest"});
    ASSERT_TRUE(third.Ready());
    const std::string withUser =
        "rtsp://cam:secret@127.0.0.1:" + std::to_string(third.Port()) + "/third";
    const auto fromUrl = Check(Target(withUser));
    EXPECT_EQ(fromUrl.outcome, Outcome::kAnswering) << fromUrl.error;

    for (const auto& refused : {Target(basic.Url(), "cam", "wrong"), Target(basic.Url()),
                                Target(digest.Url(), "cam", "wrong")}) {
        const auto result = Check(refused);
        EXPECT_EQ(result.outcome, Outcome::kUnauthorized) << refused.url;
        EXPECT_EQ(result.error.find("wrong"), std::string::npos) << result.error;
    }
    EXPECT_EQ(Check(Target(basic.Url() + "-none", "cam", "p:w@1")).outcome, Outcome::kFailed);
}

TEST(CameraCheckTest, NoConnectionOrNoAnswerIsUnreachable) {
    InitGstreamer();
    const auto closed =
        Check(Target("rtsp://127.0.0.1:" + std::to_string(Norvane::Test::FreePort()) + "/x"));
    EXPECT_EQ(closed.outcome, Outcome::kUnreachable);
    EXPECT_NE(closed.error.find("refused"), std::string::npos) << closed.error;

    SilentCamera silent;
    const auto mute = Check(Target(silent.Url()), 300ms);
    EXPECT_EQ(mute.outcome, Outcome::kUnreachable);
    EXPECT_EQ(mute.error, "no answer in time");
}

TEST(CameraCheckTest, AnswersPastTheLimitsFailTheCheck) {
    InitGstreamer();
    for (const auto& [mode, fault] : std::vector<std::pair<std::string, std::string>>{
             {"endless-headers", "the answer's headers exceed 16384 bytes"},
             {"huge-body", "the answer announces a body larger than 65536 bytes"}}) {
        Norvane::Test::Process camera({"/usr/bin/python3", TAVREL_HOSTILE_CAMERA, "--mode", mode,
                                       "--port", "0", "--seconds", "30"});
        ASSERT_TRUE(camera.WaitForOutput("hostile-camera ready rtsp://")) << mode;
        const std::string out = camera.Stdout();
        const auto start = out.find("rtsp://");
        const std::string url = out.substr(start, out.find('\n', start) - start);
        const auto result = Check(Target(url));
        EXPECT_EQ(result.outcome, Outcome::kFailed) << mode;
        EXPECT_EQ(result.error, fault) << mode;
    }
}

TEST(CameraAnswerTest, VideoCodecIsTheFirstVideoStreamsEncoding) {
    EXPECT_EQ(CameraAnswer::VideoCodec("v=0\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"
                                       "m=video 0 RTP/AVP 96 97\r\na=rtpmap:97 H265/90000\r\n"
                                       "a=rtpmap:96 h264/90000\r\nm=video 0 RTP/AVP 98\r\n"),
              "H264");
    EXPECT_EQ(CameraAnswer::VideoCodec("v=0\r\nm=audio 0 RTP/AVP 8\r\n"), "");
}

}  // namespace
}  // namespace Norvane::Tavrel::Test
