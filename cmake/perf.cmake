# The allocation test of the CQL decoder builds its frames with the CQL test helpers.
qz_use_cql_test_kit(qz_cql_alloc_tests)
