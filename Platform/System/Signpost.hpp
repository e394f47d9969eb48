#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

/// Names an interval so that its end can be matched with its begin.
struct SignpostID {
  uint64_t value = 0;
  bool operator==(const SignpostID&) const = default;
};

/// Where interval marks go. Nothing is installed by default: intervals then
/// cost a pointer check and are dropped. Profilers and tests install one.
class SignpostSink {
 public:
  virtual ~SignpostSink() = default;
  virtual void beginInterval(const std::string& subsystem, const std::string& category, std::string_view name,
                             SignpostID id) = 0;
  virtual void endInterval(const std::string& subsystem, const std::string& category, std::string_view name,
                           SignpostID id) = 0;
};

/// Marks intervals of work for profiling, under a subsystem and a category.
///
///     Signposter signposter("com.example", Signposter::pointsOfInterest);
///     {
///       auto interval = signposter.beginInterval("Model Prediction", signposter.makeExclusiveID());
///       model.prediction(input);
///     }  // ends here, also when the prediction throws
class Signposter {
 public:
  /// The category profilers show as points of interest.
  static constexpr std::string_view pointsOfInterest = "PointsOfInterest";

  /// An open interval; ends (once) when `end()` is called or it is destroyed.
  class Interval {
   public:
    Interval(Interval&& other) noexcept;
    Interval& operator=(Interval&&) = delete;
    Interval(const Interval&) = delete;
    ~Interval() { end(); }
    void end();

   private:
    friend class Signposter;
    Interval(const Signposter* owner, std::string name, SignpostID id);
    const Signposter* owner_;
    std::string name_;
    SignpostID id_;
  };

  Signposter(std::string subsystem, std::string category);

  /// A process-wide unique id for one interval.
  SignpostID makeExclusiveID() const;
  /// Begins an interval named `name`; the returned object ends it.
  [[nodiscard]] Interval beginInterval(std::string_view name, SignpostID id) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  /// Replaces the process-wide sink (nullptr: marks are dropped). Returns
  /// the previous one.
  static std::shared_ptr<SignpostSink> setSink(std::shared_ptr<SignpostSink> sink);

 private:
  std::string subsystem_;
  std::string category_;
};

/// A sink that keeps every mark, for tests: install it, run the code, then
/// check that every interval that began also ended.
class RecordingSignpostSink : public SignpostSink {
 public:
  struct Mark {
    bool begin = true;
    std::string subsystem;
    std::string category;
    std::string name;
    SignpostID id;
  };

  void beginInterval(const std::string& subsystem, const std::string& category, std::string_view name,
                     SignpostID id) override;
  void endInterval(const std::string& subsystem, const std::string& category, std::string_view name,
                   SignpostID id) override;

  std::vector<Mark> marks() const;
  /// Intervals named `name` that began.
  size_t beganCount(std::string_view name) const;
  /// True when every begin has exactly one later end of the same subsystem,
  /// category, name and id, and no end lacks its begin.
  bool allIntervalsClosed() const;

 private:
  mutable std::mutex lock_;
  std::vector<Mark> marks_;
};

}  // namespace platform::system
