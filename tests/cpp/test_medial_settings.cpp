/*
 * Checks how setSettings derives the minimum pore radius and the medial-surface settings from an
 * average radius and the input settings, and what it prints, then checks the voxel list that a
 * stage builds and its position lookup. Each settings case builds a tiny stage, captures the
 * output of construction and of the later call separately, and compares the stored values and both
 * texts. The expected values fit minRPore = 0.25·avgR + 0.5, capped at 1.75, with RMedSurfNoise
 * one above the magnitude of minRPore and RCors equal to that magnitude, wherever the inputs leave
 * them unset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "medial_fixture.hpp"

namespace {

using medialtest::coutCapture;
using medialtest::stage;

// The settings block for a minimum radius and the nine values, as they print.
std::string blockText(const std::string& minR, const std::vector<std::string>& v) {
    // The nine labels follow the order of the printed values, so v may hold at most nine entries.
    const char* labels[] = {"   clipROutx     : ", "   clipROutyz    : ", "   midRFrac      : ",
                            "   RMedSurfNoise : ", "   lenNf         : ", "   vmvRadRelNf   : ",
                            "   nRSmoothing   : ", "   RCorsf  : ",         "   RCors   : "};
    // The first settings line joins the values with two spaces; the second block repeats them one
    // per labelled line.
    std::string t = "  minRPore     : " + minR + ";\n  medialSurfaceSettings: ";
    for (size_t n = 0; n < v.size(); ++n) t += (n ? "  " : "") + v[n];
    t += "\n  medialSurfaceSettings:\n";
    for (size_t n = 0; n < v.size(); ++n) t += labels[n] + v[n] + "\n";
    return t + "\n";
}

// Printed before the block when minRp is unset and a positive or infinite average is given; the
// NaN and zero cases expect no such line.
std::string messageText(const std::string& minR) {
    return "keyword \"minRp\" not found, default value " + minR + " will be used\n\n";
}

// The capped defaults: noise 2.75 = 1.75 + 1 and RCors 1.75, with the other seven values as the
// inputs leave them.
const std::vector<std::string> defaults175{"0.05", "0.98", "0.7", "2.75", "0.6", "1.1", "3", "0.15", "1.75"};

struct SettingsCase {
    const char* name;
    float avgR;
    inputSettings in;
    // Expected stored values after the call: the minimum radius and three settings that depend on
    // it or on nBP6.
    float minRPore, RMedSurfNoise, RCors, clipROutyz;
    std::string atConstruction;  // printed by the construction call (-5)
    std::string atCall;          // printed by setSettings(avgR)
};

// Lets gtest show the case name instead of the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// Starts from the default inputSettings and applies one captureless lambda, which converts to this
// function pointer.
inputSettings with(void (*set)(inputSettings&)) {
    inputSettings s;
    set(s);
    return s;
}

class StageSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(StageSettings, DefaultsReplacementsAndPrintedBlock) {
    const SettingsCase& c = GetParam();
    std::string construction, call;
    {
        coutCapture out;
        // A 1×1×3 image with one solid voxel between two pores, the smallest shape the stage
        // accepts, since it needs both pore and solid.
        stage st(1, 1, 3, {1, 0, 1}, c.in);
        construction = out.str();
        // Captured apart so that the call's output does not mix with what construction printed.
        coutCapture out2;
        st.ms.setSettings(c.avgR);
        call = out2.str();
        const medialSettings& m = st.ms.medialSurfaceSettings;
        EXPECT_EQ(st.ms.minRPore, c.minRPore);
        // EXPECT_EQ holds -0 equal to 0, so the sign is checked on its own for the negative-zero
        // case.
        EXPECT_TRUE(std::signbit(st.ms.minRPore) == std::signbit(c.minRPore));
        EXPECT_EQ(m.RMedSurfNoise, c.RMedSurfNoise);
        EXPECT_EQ(m.RCors, c.RCors);
        EXPECT_EQ(m.clipROutyz, c.clipROutyz);
    }
    EXPECT_EQ(construction, c.atConstruction);
    EXPECT_EQ(call, c.atCall);
}

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, StageSettings,
    ::testing::Values(
        SettingsCase{"avg3_2", 3.2f, {}, 1.3f, 2.3f, 1.3f, 0.98f, "",
                     "keyword \"minRp\" not found, default value 1.3 will be used\n"
                     "\n"
                     "  minRPore     : 1.3;\n"
                     "  medialSurfaceSettings: 0.05  0.98  0.7  2.3  0.6  1.1  3  0.15  1.3\n"
                     "  medialSurfaceSettings:\n"
                     "   clipROutx     : 0.05\n"
                     "   clipROutyz    : 0.98\n"
                     "   midRFrac      : 0.7\n"
                     "   RMedSurfNoise : 2.3\n"
                     "   lenNf         : 0.6\n"
                     "   vmvRadRelNf   : 1.1\n"
                     "   nRSmoothing   : 3\n"
                     "   RCorsf  : 0.15\n"
                     "   RCors   : 1.3\n"
                     "\n"},
        SettingsCase{"avg10_capped", 10.0f, {}, 1.75f, 2.75f, 1.75f, 0.98f, "",
                     messageText("1.75") + blockText("1.75", defaults175)},
        SettingsCase{"avgInfinite", inf, {}, 1.75f, 2.75f, 1.75f, 0.98f, "",
                     messageText("1.75") + blockText("1.75", defaults175)},
        SettingsCase{"avgNaN_noMessage", nan, {}, 1.75f, 2.75f, 1.75f, 0.98f, "", blockText("1.75", defaults175)},
        SettingsCase{"construction_silent", -5.0f, {}, -0.75f, 1.75f, 0.75f, 0.98f, "", ""},
        SettingsCase{"avgZero_blockWithoutMessage", 0.0f, {}, 0.5f, 1.5f, 0.5f, 0.98f, "",
                     blockText("0.5", {"0.05", "0.98", "0.7", "1.5", "0.6", "1.1", "3", "0.15", "0.5"})},
        SettingsCase{"sixBoundaryPores", 3.2f, with([](inputSettings& s) { s.nBP6 = 6; }), 1.3f, 2.3f, 1.3f, 0.05f,
                     "", messageText("1.3") + blockText("1.3", {"0.05", "0.05", "0.7", "2.3", "0.6", "1.1", "3", "0.15", "1.3"})},
        SettingsCase{"negativeMinRp_silent", 3.2f, with([](inputSettings& s) { s.minRp = -1.0f; }), -1.0f, 2.0f,
                     1.0f, 0.98f, "", ""},
        SettingsCase{"minRpAndNoise_printedTwice", 3.2f,
                     with([](inputSettings& s) {
                         // A set minRp prints the block at construction and again at the call,
                         // without the missing-keyword line.
                         s.minRp = 2.0f;
                         s.MSNoise = 4.0f;
                     }),
                     2.0f, 4.0f, 2.0f, 0.98f,
                     blockText("2", {"0.05", "0.98", "0.7", "4", "0.6", "1.1", "3", "0.15", "2"}),
                     blockText("2", {"0.05", "0.98", "0.7", "4", "0.6", "1.1", "3", "0.15", "2"})},
        // Only the minimum radius prints as a magnitude; -0 is not below 0.
        SettingsCase{"negativeZeroMinRp_everyValueReplaced", 7.0f,
                     with([](inputSettings& s) {
                         // -0 keeps its sign in minRPore but prints as 0, and it still counts as
                         // set, so the block prints.
                         s.minRp = -0.0f;
                         // A negative clipROutx is kept and printed as it is.
                         s.clipROutx = -0.5f;
                         s.clipROutyz = 0.125f;
                         s.midRf = 0.9f;
                         s.MSNoise = 3.5f;
                         s.lenNf = 0.25f;
                         s.vmvRadRelNf = 1.5f;
                         // A negative smoothing count also passes through unchanged.
                         s.nRSmoothing = -2;
                         s.RCorsnf = 0.3f;
                         // This is the float nearest 1.3, so the stored RCors equals 1.3f and
                         // prints as 1.3.
                         s.RCorsn = 1.2999999523f;
                     }),
                     -0.0f, 3.5f, 1.3f, 0.125f,
                     blockText("0", {"-0.5", "0.125", "0.9", "3.5", "0.25", "1.5", "-2", "0.3", "1.3"}),
                     blockText("0", {"-0.5", "0.125", "0.9", "3.5", "0.25", "1.5", "-2", "0.3", "1.3"})}),
    [](const auto& info) { return std::string(info.param.name); });

// With minRp unset, setSettings(2) gives minRPore 1.0 and noise 2.0, while a set RCorsn (9) is
// kept; the other settings keep their defaults.
TEST(StageSettings, UnsetMinRpDerivesNoiseAndCorsFromTheMinimum) {
    inputSettings in;
    in.RCorsn = 9.0f;
    coutCapture out;
    stage st(1, 1, 3, {1, 0, 1}, in);
    st.ms.setSettings(2.0f);  // 0.25*2 = 0.5 < 1.25
    EXPECT_EQ(st.ms.minRPore, 1.0f);
    EXPECT_EQ(st.ms.medialSurfaceSettings.RMedSurfNoise, 2.0f);
    EXPECT_EQ(st.ms.medialSurfaceSettings.RCors, 9.0f);
    EXPECT_EQ(st.ms.medialSurfaceSettings.nRSmoothing, 3);
    EXPECT_EQ(st.ms.medialSurfaceSettings.lenNf, 0.6f);
    EXPECT_EQ(st.ms.medialSurfaceSettings.vmvRadRelNf, 1.1f);
    EXPECT_EQ(st.ms.medialSurfaceSettings.RCorsf, 0.15f);
    EXPECT_EQ(st.ms.medialSurfaceSettings.midRFrac, 0.7f);
    EXPECT_EQ(st.ms.medialSurfaceSettings.clipROutx, 0.05f);
}

// ---- voxel list and its lookup ----

TEST(VoxelList, StateRightAfterConstruction) {
    // Eighteen bytes with four zeros: the constructor counts 14 pore voxels but fills no records
    // until createVoxels.
    stage st(2, 3, 3, {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1});
    EXPECT_EQ(st.ms.nVxls, 14u);
    EXPECT_EQ(st.ms.nBalls, 0u);
    EXPECT_TRUE(st.ms.vxls.voxels.empty());
    EXPECT_TRUE(st.ms.balls.empty());
    // The candidate ball starts as its own root and has no voxel.
    EXPECT_EQ(st.ms.candidateBall.parent, &st.ms.candidateBall);
    EXPECT_EQ(st.ms.candidateBall.vxl, nullptr);
}

TEST(VoxelList, RefusedWithoutPoreOrWithoutSolid) {
    {
        coutCapture out;
        // An image with no pore voxel prints the message and throws; one with no solid voxel
        // throws without output.
        EXPECT_THROW(stage(1, 2, 2, {0, 0, 0, 0}), std::invalid_argument);
        EXPECT_EQ(out.str(), " no voxels no balls,\n\n");
    }
    EXPECT_THROW(stage(1, 2, 2, {1, 1, 1, 1}), std::invalid_argument);
}

TEST(VoxelList, ThreeInARowWithAGap) {
    stage st(1, 1, 3, {1, 0, 1});
    coutCapture out;
    // Records come in linear order with k fastest, so the pores at k = 0 and k = 2 become records
    // 0 and 1.
    st.ms.createVoxels();
    EXPECT_EQ(out.str(), " Creating 2 voxels with index: 1");
    const auto& v = st.ms.vxls.voxels;
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].k, 0);
    EXPECT_EQ(v[1].k, 2);
    for (const voxel& x : v) {
        EXPECT_EQ(x.i, 0);
        EXPECT_EQ(x.j, 0);
        EXPECT_EQ(x.R, 0.0f);
        EXPECT_EQ(x.ball, nullptr);
    }
    EXPECT_EQ(st.ms.vxls.voxelAt(0, 0, 2), &v[1]);
    // Any solid position returns the shared solidVxl record, whose coordinates are all -1.
    const voxel* solid = st.ms.vxls.voxelAt(0, 0, 1);
    EXPECT_EQ(solid, &st.ms.vxls.solidVxl);
    EXPECT_EQ(solid->i, -1);
    EXPECT_EQ(solid->j, -1);
    EXPECT_EQ(solid->k, -1);
    EXPECT_EQ(solid->R, 0.0f);
    EXPECT_EQ(solid->ball, nullptr);
}

TEST(VoxelList, TwelvePoreVoxelsMessage) {
    std::vector<unsigned char> b(18, 1);
    // Six of eighteen positions set solid leaves 12 pore voxels for the message.
    for (int p : {0, 4, 8, 9, 13, 17}) b[size_t(p)] = 0;
    stage st(2, 3, 3, b);
    coutCapture out;
    st.ms.createVoxels();
    EXPECT_EQ(out.str(), " Creating 12 voxels with index: 1");
}

// Large enough that ranks cross both levels of the rank directory.
TEST(VoxelList, EveryPositionFindsItsRecord) {
    // 50·40·41 = 82000 positions.
    const int ni = 50, nj = 40, nk = 41;
    const auto bytes = medialtest::randomBytes(uint64_t(ni) * nj * nk, 70, 5);
    stage st(ni, nj, nk, bytes);
    {
        coutCapture out;
        st.ms.createVoxels();
    }
    ASSERT_EQ(st.ms.vxls.voxels.size(), st.ms.nVxls);
    uint64_t seen = 0;
    for (int i = 0; i < ni; ++i)
        for (int j = 0; j < nj; ++j)
            for (int k = 0; k < nk; ++k) {
                const voxel* v = st.ms.vxls.voxelAt(i, j, k);
                // Records follow linear order, so the count of pore positions met so far is the
                // index of the record expected.
                if (bytes[size_t((i * nj + j) * nk + k)]) {
                    ASSERT_EQ(v, &st.ms.vxls.voxels[seen]) << i << " " << j << " " << k;
                    ASSERT_TRUE(v->i == i && v->j == j && v->k == k);
                    ++seen;
                } else {
                    ASSERT_EQ(v, &st.ms.vxls.solidVxl);
                }
            }
    EXPECT_EQ(seen, st.ms.nVxls);
}

}  // namespace
