# Extras of the sampling tests: the CQL capture driver for the real-capture runs.
qz_use_cql_test_kit(qz_metrics_sampling_tests DRIVER)
