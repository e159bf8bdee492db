/*
 * Holds the colour generator against fixed reference values, from single conversions to a whole
 * scheme. The seed colour runs through hctFromRgb and lightSchemeFromSeed, and the results are
 * compared as hex text. For colours that sRGB cannot show, no fixed value is expected; the test
 * converts there and back and checks which properties survived.
 */
#include "shared/colour_scheme.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace marlinth {
namespace {

// Skips the '#' and reads the rest as one number; each cast keeps the low eight bits. For #D3BCFD
// the shift by 16 leaves D3, the shift by 8 leaves D3BC, cut to BC, and the last cast gives FD.
Rgb fromHex(const std::string& hex) {
    const auto value = std::stoul(hex.substr(1), nullptr, 16);
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

constexpr Rgb seed{0x67, 0x3A, 0xB7};

TEST(ColourSchemeTest, InversePrimaryOfTheSeedIsTheReferenceTopBarColour) {
    const Rgb reference = fromHex("#D3BCFD");
    const Rgb generated = appColourScheme().inversePrimary;
    EXPECT_EQ(generated.hex(), "#D3BCFD");
    // Still evaluated when the exact comparison above fails, and then tells a rounding difference
    // from a visibly wrong colour.
    EXPECT_LT(deltaE76(generated, reference), 1.0);
}

TEST(ColourSchemeTest, SeedHasTheReferenceHueChromaAndTone) {
    const Hct hct = hctFromRgb(seed);
    EXPECT_NEAR(hct.hue, 302.382, 0.01);
    EXPECT_NEAR(hct.chroma, 63.150, 0.01);
    EXPECT_NEAR(hct.tone, 36.609, 0.01);
}

// Material's reference values for the light tonal-spot scheme of #673AB7.
TEST(ColourSchemeTest, EveryRoleMatchesTheReferenceScheme) {
    const ColourScheme s = lightSchemeFromSeed(seed);
    // Each row pairs a role's name with the generated colour and the hex text it must equal.
    const std::pair<const char*, std::pair<Rgb, const char*>> cases[] = {
        {"primary", {s.primary, "#68548E"}},
        {"onPrimary", {s.onPrimary, "#FFFFFF"}},
        {"primaryContainer", {s.primaryContainer, "#EBDDFF"}},
        {"onPrimaryContainer", {s.onPrimaryContainer, "#4F3D74"}},
        {"inversePrimary", {s.inversePrimary, "#D3BCFD"}},
        {"secondary", {s.secondary, "#635B70"}},
        {"onSecondary", {s.onSecondary, "#FFFFFF"}},
        {"secondaryContainer", {s.secondaryContainer, "#E9DEF8"}},
        {"onSecondaryContainer", {s.onSecondaryContainer, "#4B4358"}},
        {"tertiary", {s.tertiary, "#7E525D"}},
        {"onTertiary", {s.onTertiary, "#FFFFFF"}},
        {"tertiaryContainer", {s.tertiaryContainer, "#FFD9E1"}},
        {"onTertiaryContainer", {s.onTertiaryContainer, "#643B46"}},
        {"error", {s.error, "#BA1A1A"}},
        {"onError", {s.onError, "#FFFFFF"}},
        {"errorContainer", {s.errorContainer, "#FFDAD6"}},
        {"onErrorContainer", {s.onErrorContainer, "#93000A"}},
        {"surface", {s.surface, "#FEF7FF"}},
        {"onSurface", {s.onSurface, "#1D1B20"}},
        {"surfaceVariant", {s.surfaceVariant, "#E7E0EB"}},
        {"onSurfaceVariant", {s.onSurfaceVariant, "#49454E"}},
        {"surfaceDim", {s.surfaceDim, "#DED8E0"}},
        {"surfaceContainerLowest", {s.surfaceContainerLowest, "#FFFFFF"}},
        {"surfaceContainerLow", {s.surfaceContainerLow, "#F8F1FA"}},
        {"surfaceContainer", {s.surfaceContainer, "#F2ECF4"}},
        {"surfaceContainerHigh", {s.surfaceContainerHigh, "#EDE6EE"}},
        {"surfaceContainerHighest", {s.surfaceContainerHighest, "#E7E0E8"}},
        {"inverseSurface", {s.inverseSurface, "#322F35"}},
        {"inverseOnSurface", {s.inverseOnSurface, "#F5EFF7"}},
        {"outline", {s.outline, "#7A757F"}},
        {"outlineVariant", {s.outlineVariant, "#CBC4CF"}},
        {"shadow", {s.shadow, "#000000"}},
    };
    for (const auto& [role, values] : cases) {
        // All rows share one check, so the trace is what names the failing role.
        SCOPED_TRACE(role);
        const auto& [generated, reference] = values;
        EXPECT_EQ(generated.hex(), reference);
    }
}

TEST(ColourSchemeTest, ChromaBeyondSrgbIsCutAtTheGamutKeepingHueAndTone) {
    // The order is hue, chroma, tone, and each chroma asked for is more than sRGB offers at that
    // hue and tone.
    const std::pair<const char*, Hct> cases[] = {
        {"blue, dark", {282.0, 200.0, 30.0}},
        {"green, light", {142.0, 200.0, 85.0}},
        {"red, middle", {27.0, 200.0, 50.0}},
        {"seed hue, very light", {302.382, 120.0, 95.0}},
    };
    for (const auto& [name, wanted] : cases) {
        SCOPED_TRACE(name);
        const Rgb rgb = rgbFromHct(wanted);
        const Hct got = hctFromRgb(rgb);
        // Hue and tone get some slack because channels are whole numbers from 0 to 255, so the way
        // back cannot be exact.
        EXPECT_NEAR(got.tone, wanted.tone, 0.5);
        // The remainder takes the short way round the circle: 359.5 against 0.5 differs by 359,
        // which becomes -1.
        EXPECT_NEAR(std::remainder(got.hue - wanted.hue, 360.0), 0.0, 2.0);
        // Shows that the chroma gave way, not the hue or the tone.
        EXPECT_LT(got.chroma, wanted.chroma);
        // The most colourful match sits on the edge of sRGB: a channel at its limit.
        const auto atLimit = [](std::uint8_t channel) { return channel == 0 || channel == 255; };
        EXPECT_TRUE(atLimit(rgb.red) || atLimit(rgb.green) || atLimit(rgb.blue)) << rgb.hex();
    }
}

TEST(ColourSchemeTest, ZeroChromaGivesTheGreyOfThatTone) {
    // Tone is perceived lightness and not a share of the channel range, so 50 gives #777777,
    // channel value 119, and not the middle value 128.
    const std::pair<double, const char*> cases[] = {
        {0.0, "#000000"}, {50.0, "#777777"}, {100.0, "#FFFFFF"}};
    for (const auto& [tone, expected] : cases) {
        SCOPED_TRACE(tone);
        // Without chroma the hue has no effect, so 123 could be any angle.
        EXPECT_EQ(rgbFromHct({123.0, 0.0, tone}).hex(), expected);
    }
}

}  // namespace
}  // namespace marlinth
