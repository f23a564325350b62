/*
 * Creates the content check only when the request has natural lists or wants a census, and turns
 * its counts into report figures.
 */
#include "mapprune-areas/content_rule_run.h"

content_rule_run::content_rule_run(const areas_request& request) : request_(request) {
  if (!request.content_rule && !request.census) return;
  judge_pool_options options;
  // This runs before check_ exists, so takes_census() must depend on the request alone.
  options.census = takes_census();
  check_ = std::make_unique<content_check>(request.natural, options, request.content_rule);
}

bool content_rule_run::takes_census() const {
  return request_.census || (request_.content_rule && !request_.page.empty());
}

content_figures content_rule_run::figures(bool with_census) const {
  content_figures f;
  f.rule = request_.content_rule;
  f.natural_files = request_.natural_files;
  // Without a check, the counts keep their defaults, and just the rule flag and the list files are
  // filled in.
  if (!check_) return f;
  const verdict_counts& counts = check_->counts();
  f.built = counts.built;
  f.natural = counts.natural;
  f.unreadable = counts.unreadable;
  f.by_fault = counts.by_fault;
  f.census = with_census;
  if (f.census) {
    f.census_entries = check_->census().entries(&request_.natural);
    f.census_unlisted = check_->census().unlisted();
  }
  return f;
}
