// Lengths of the print pack: a value with its unit, and rectangles of four values.
#pragma once

namespace gui {

// Units of the print pack. Units is the pack's own unit (1/100 mm); Pixels are screen
// pixels of 1/96 inch.
enum class Measurement { Units, Pixels, Millimeters, Centimeters, Inches, Points };

double millimetresPer(Measurement unit);

struct Value {
  double amount = 0;
  Measurement unit = Measurement::Millimeters;

  double as(Measurement target) const {
    return amount * millimetresPer(unit) / millimetresPer(target);
  }
  double mm() const { return amount * millimetresPer(unit); }
  static Value millimetres(double mm) { return {mm, Measurement::Millimeters}; }
};

// Values 1 to 4 are left, top, right and bottom.
struct ValueRect {
  Value left, top, right, bottom;

  Value& value(int index);
  const Value& value(int index) const;
};

inline double millimetresPer(Measurement unit) {
  switch (unit) {
    case Measurement::Units: return 0.01;
    case Measurement::Pixels: return 25.4 / 96.0;
    case Measurement::Millimeters: return 1.0;
    case Measurement::Centimeters: return 10.0;
    case Measurement::Inches: return 25.4;
    case Measurement::Points: return 25.4 / 72.0;
  }
  return 1.0;
}

inline Value& ValueRect::value(int index) {
  switch (index) {
    case 1: return left;
    case 2: return top;
    case 3: return right;
    default: return bottom;
  }
}

inline const Value& ValueRect::value(int index) const {
  return const_cast<ValueRect*>(this)->value(index);
}

}  // namespace gui
