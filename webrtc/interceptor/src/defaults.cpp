/*
 * Fills a registry with the five default builders; since a chain is built with one interceptor per
 * builder in registry order, the order of these calls fixes the chain order.
 */
#include "interceptor/src/defaults.hpp"

#include "interceptor/src/nack/generator.hpp"
#include "interceptor/src/nack/responder.hpp"
#include "interceptor/src/report/report.hpp"
#include "interceptor/src/twcc/receiver.hpp"

namespace interceptor {

void add_default_builders(Registry& registry) {
  registry.add(std::make_unique<NackResponderBuilder>());
  registry.add(std::make_unique<NackGeneratorBuilder>());
  registry.add(std::make_unique<ReportBuilder>(true));
  registry.add(std::make_unique<ReportBuilder>(false));
  registry.add(std::make_unique<TwccReceiverBuilder>());
}

}  // namespace interceptor
