// Points in time with their zone: civil conversion and RFC 3339 text.
#include <algorithm>
#include <climits>
#include <ctime>

#include <fmt/format.h>

#include "util/util.h"

namespace kv::util {
namespace {

constexpr int64_t kSecPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool ReadDigits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The same time as RFC 3339 can write it, so that its text always parses
// back: nanoseconds within their second, the offset in whole minutes within
// ±23:59, and the civil year in that zone within 0000..9999, an instant
// beyond held at the nearest end of that range.
Time Writable(const Time& t) {
  constexpr int32_t kMaxOffset = 23 * 3600 + 59 * 60;
  constexpr int64_t kFirstLocal = -62167219200;  // 0000-01-01T00:00:00
  constexpr int64_t kLastLocal = 253402300799;   // 9999-12-31T23:59:59
  constexpr int64_t kNano = 1'000'000'000;
  int32_t offset = std::clamp(t.offset_sec, -kMaxOffset, kMaxOffset);
  offset -= offset % 60;
  int64_t sec = t.unix_sec, nsec = t.nsec;
  if (nsec < 0 || nsec >= kNano) {
    const int64_t carry = FloorDiv(nsec, kNano);
    nsec -= carry * kNano;
    if (__builtin_add_overflow(sec, carry, &sec)) sec = carry < 0 ? INT64_MIN : INT64_MAX;
  }
  if (sec < kFirstLocal - offset) {
    sec = kFirstLocal - offset;
    nsec = 0;
  } else if (sec > kLastLocal - offset) {
    sec = kLastLocal - offset;
    nsec = kNano - 1;
  }
  return Time{sec, static_cast<int32_t>(nsec), offset};
}

}  // namespace

int32_t Time::LocalOffsetAt(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  return Time{sec, nsec, offset_sec};
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const int64_t sec = FloorDiv(ns, 1'000'000'000);
  const auto nsec = static_cast<int32_t>(ns - sec * 1'000'000'000);
  return Time{sec, nsec, LocalOffsetAt(sec)};
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::InLocal() const {
  if (IsZero()) return *this;
  return Time{unix_sec, nsec, LocalOffsetAt(unix_sec)};
}

double Time::SecondsSince(const Time& earlier) const {
  // Any two times may be compared: seconds that cannot be subtracted exactly
  // are subtracted as doubles.
  int64_t whole = 0;
  const double seconds = __builtin_sub_overflow(unix_sec, earlier.unix_sec, &whole)
                             ? static_cast<double>(unix_sec) - static_cast<double>(earlier.unix_sec)
                             : static_cast<double>(whole);
  return seconds + static_cast<double>(int64_t{nsec} - earlier.nsec) / 1e9;
}

Time::Civil Time::ToCivil() const {
  // Days and seconds of the day are split before the offset is added, so a
  // time at either end of the range does not overflow.
  int64_t days = unix_sec / kSecPerDay;
  int64_t secs = unix_sec % kSecPerDay + offset_sec;
  days += FloorDiv(secs, kSecPerDay);
  secs -= FloorDiv(secs, kSecPerDay) * kSecPerDay;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::string Time::RFC3339() const {
  const Time t = Writable(*this);
  const Civil c = t.ToCivil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  if (t.offset_sec == 0) {
    out += 'Z';
  } else {
    const int32_t abs_off = t.offset_sec < 0 ? -t.offset_sec : t.offset_sec;
    out += fmt::format("{}{:02d}:{:02d}", t.offset_sec < 0 ? '-' : '+', abs_off / 3600, abs_off % 3600 / 60);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not in RFC 3339 form", s)); };
  int year, month, day, hour, minute, second;
  if (!ReadDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, month) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s, 11, 2, hour) || s[13] != ':' || !ReadDigits(s, 14, 2, minute) || s[16] != ':' ||
      !ReadDigits(s, 17, 2, second))
    return bad();
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ReadDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t unix = days * kSecPerDay + hour * 3600 + minute * 60 + second - offset;
  return Time{unix, nsec, offset};
}

}  // namespace kv::util
