# Read by CTest (every test directory includes it after its discovered GoogleTest cases): the
# rough run time in seconds of the cases that take far longer than the rest, mostly sessions with
# a real browser. With -j, CTest starts tests in descending order of COST, so these start first
# and the thousand short cases fill the other slots beside them; in declaration order the
# browser sessions came last and ran nearly alone at the end. Once a build folder has run its
# tests, CTest weighs them by their measured times instead (Testing/Temporary/CTestCostData.txt).
# A name no directory defines is ignored; a case missing here runs as before, only later.
set(_fl_test_costs
  ferrylink.ToolSession.ChromiumDatagramsEchoThroughTheToolAndTheSessionEndsWithStatus0 140
  ferrylink.ToolSession.AChannelClosedWhileTheToolHoldsABacklogClosesInChromium 60
  ferrylink.ToolSession.AChannelClosedWhileTheToolHoldsABacklogClosesInFirefox 50
  ferrylink.ToolSession.ChannelsThatBothSidesCloseAtOnceAllCloseInFirefox 40
  ferrylink.ToolSession.ChannelsThatBothSidesCloseAtOnceAllCloseInChromium 35
  ferrylink.ToolSession.FirefoxDatagramsEchoThroughTheToolAndTheSessionEndsWithStatus0 25
  ferrylink.ToolSession.ARestartOfTheLocalServiceDoesNotEndTheSession 20
  ferrylink.ToolSession.ChromiumSessionOverSignedWebSocketSignalling 20
  ferrylink.ToolSession.ChannelThatOpensWhileTheAddressResolvesIsServed 20
  webrtc.ChromiumPeer.ChromiumOffersWeAnswerAndEcho 30
  webrtc.ChromiumAnswer.ChromiumAppliesOurAnswers 30
  webrtc.ChromiumMdns.HiddenHostAddressesAreResolvedAndTheChannelEchoes 20
)
while(_fl_test_costs)
  list(POP_FRONT _fl_test_costs _fl_name _fl_cost)
  set_tests_properties(${_fl_name} PROPERTIES COST ${_fl_cost})
endwhile()
