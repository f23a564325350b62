// What the content rule adds to a run or a dry run of the areas program: the
// check that judges the data, when the request has natural lists or asks for a
// census, and what it found, as the reports take it.
#ifndef MAPPRUNE_CONTENT_RULE_RUN_H_
#define MAPPRUNE_CONTENT_RULE_RUN_H_

#include <memory>

#include "base/data_check.h"
#include "mapprune-areas/areas_command_line.h"
#include "mapprune-areas/content_check.h"
#include "preview/content_report.h"

class content_rule_run {
 public:
  // `request` must outlive the run.
  explicit content_rule_run(const areas_request& request);

  // The check to hand the engine or the survey; null when there is none.
  data_check* check() const { return check_.get(); }

  // What the reading that used the check found; valid once it is over.
  content_figures figures() const;

 private:
  const areas_request& request_;
  std::unique_ptr<content_check> check_;
};

#endif  // MAPPRUNE_CONTENT_RULE_RUN_H_
