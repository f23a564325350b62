// What the content rule adds to a run or a dry run of the areas program: the
// check that judges the data, when the request has natural lists or asks for a
// census, and what it found, as the reports take it.
#ifndef MAPPRUNE_CONTENT_RULE_RUN_H_
#define MAPPRUNE_CONTENT_RULE_RUN_H_

#include <memory>
#include <utility>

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

  // Whether the check reads every block for a census of its names: asked for,
  // or for a page with natural lists, which may move the areas anywhere and so
  // needs every block's kind, and shows the names beside the map.
  bool takes_census() const;

  // Hears the kind of every block the check judges, in the order read.
  // REQUIRES: check() is not null.
  void watch_kinds(content_check::kind_watcher watcher) const {
    check_->watch_kinds(std::move(watcher));
  }

  // What the reading that used the check found, as the reports take it; valid
  // once it is over.
  content_figures figures() const { return figures(request_.census); }
  // The same with whatever census was taken, as the page shows it.
  content_figures page_figures() const { return figures(takes_census()); }

 private:
  content_figures figures(bool with_census) const;

  const areas_request& request_;
  std::unique_ptr<content_check> check_;
};

#endif  // MAPPRUNE_CONTENT_RULE_RUN_H_
