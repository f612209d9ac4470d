#pragma once
// The speedometer dial of the speed tests: a 240-degree logarithmic track from 0 to a full scale,
// the part up to the rate in the accent colour, nine labelled ticks, a needle with its hub and,
// when asked, the rate's text under the dial. A pure painter: it takes its rectangle in the current
// window and keeps nothing.

#include <string>

namespace quarn::gui {

// A rate in bytes per second in the display unit: megabytes per second in bytes mode, megabits
// per second otherwise.
double gauge_display_value(double bytes_per_sec, bool bytes_mode);

// The full scale for a rate: 1,000, multiplied by 10 while the value is above 98 % of it, at most
// 1,000,000. Worked in double, so 122,500,001 B/s in bits mode already takes 10,000.
double gauge_full_scale(double bytes_per_sec, bool bytes_mode);

// How far along the track a rate sits (0 to 1): ln(value / (full_scale / 1000) + 1) / ln 1001,
// a negative rate counting as 0.
float gauge_fraction(double bytes_per_sec, float full_scale, bool bytes_mode);

// The angle in radians of a point `t` (0 to 1) along the track: 210 degrees down to -30.
float gauge_angle(float t);

// A tick's label for the scale value `v` (of 0 ... 1000) under `full_scale`: "0", a whole number
// below 1000, from 1000 on thousands with "k" ("1k", "2.5k").
std::string gauge_tick_label(float v, float full_scale);

// The side of each result gauge for the width available to the result column, in points: half of
// max(available - 60, 240) less 24, kept within 100 ... 150.
float result_gauge_size(float available_pt);

// The dial `size` points wide and 0.7 times as high. `active` paints the needle in the accent
// colour, else in the text colour; `show_value` adds format_rate of the rate under it.
void paint_speed_gauge(double bytes_per_sec, float size, float full_scale, bool active, bool show_value);

}  // namespace quarn::gui
