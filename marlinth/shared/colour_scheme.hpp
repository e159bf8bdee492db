#pragma once

#include <cstdint>
#include <string>

namespace marlinth {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    // "#RRGGBB", upper case.
    std::string hex() const;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A colour in the HCT space of Material Design 3: CAM16 hue (degrees) and
// chroma under the standard viewing conditions, and tone, which is CIE L*.
struct Hct {
    double hue = 0;
    double chroma = 0;
    double tone = 0;
};

Hct hctFromRgb(Rgb colour);

// The sRGB colour with exactly this hue and tone and the given chroma, or the
// largest chroma that sRGB can show at this hue and tone when it has less.
Rgb rgbFromHct(Hct colour);

// All tones of one hue and chroma.
struct TonalPalette {
    double hue = 0;
    double chroma = 0;

    Rgb tone(double tone) const { return rgbFromHct({hue, chroma, tone}); }
};

// The light colour roles of Material Design 3's default (tonal spot) scheme
// at standard contrast.
struct ColourScheme {
    Rgb primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
    Rgb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    Rgb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    Rgb error, onError, errorContainer, onErrorContainer;
    Rgb surface, onSurface, surfaceVariant, onSurfaceVariant;
    Rgb surfaceDim, surfaceContainerLowest, surfaceContainerLow, surfaceContainer;
    Rgb surfaceContainerHigh, surfaceContainerHighest;
    Rgb inverseSurface, inverseOnSurface, outline, outlineVariant, shadow;
};

// The light scheme generated from seed: its palettes keep the seed's hue
// (tertiary turned by 60 degrees) at fixed chromas, and each role is one tone.
ColourScheme lightSchemeFromSeed(Rgb seed);

// The application's one scheme, from the seed #673AB7.
const ColourScheme& appColourScheme();

// CIE 1976 colour difference between two sRGB colours (D65).
double deltaE76(Rgb a, Rgb b);

}  // namespace marlinth
