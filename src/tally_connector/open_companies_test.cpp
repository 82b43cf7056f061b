#include "tally_connector/open_companies.h"

#include "tally_sim/tally_sim.h"

#include <gtest/gtest.h>

namespace tally_connector {
namespace {

using tally_sim::Fault;
using tally_sim::RequestKind;

class OpenCompaniesTest : public testing::Test {
 protected:
  void SetUp() override { sim.start(); }
  TallyGateway gateway() {
    // No company is named: the list is what the clerk picks from.
    TallyGateway g = make_gateway(sim.url(), "");
    g.company_check_timeout = 2;
    return g;
  }
  tally_sim::TallySim sim{tally_sim::sample_dataset()};
};

TEST_F(OpenCompaniesTest, ListsEveryOpenCompanyAsTallyPrimeWritesIt) {
  // The sample dataset's two companies, both open.
  EXPECT_EQ(open_companies(gateway()), (std::vector<std::string>{"Qalvo Oman SPC", "Al Waha Trader's LLC"}));
  sim.set_open_companies({"A & B <Oman> LLC", "شركة الواحة", "A & B <Oman> LLC"});
  EXPECT_EQ(open_companies(gateway()), (std::vector<std::string>{"A & B <Oman> LLC", "شركة الواحة"}));
  sim.set_open_companies({});
  EXPECT_TRUE(open_companies(gateway()).empty());
}

TEST_F(OpenCompaniesTest, ATallyPrimeThatDoesNotAnswerIsAFailureNotAnEmptyList) {
  sim.set_fault(RequestKind::OpenCompanies, Fault{Fault::Type::LineError});
  EXPECT_THROW(open_companies(gateway()), TallyLineError);
  sim.set_fault(RequestKind::OpenCompanies, Fault{Fault::Type::ErrorStatus, 0, 500});
  EXPECT_ANY_THROW(open_companies(gateway()));
  sim.clear_faults();
  sim.stop();
  EXPECT_ANY_THROW(open_companies(gateway()));
}

}  // namespace
}  // namespace tally_connector
