// Package records declares the records of the metrics-agent link as the metrics agent reads
// and writes them.
package records

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []*RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentDataType uint8

type MetricAgentData struct {
	Type  MetricAgentDataType
	Name  string
	Value string
}

// Inner is a nested record of Rich.
type Inner struct {
	A int
	B []string
}

// Rich is a MetricAgentData with fields of every other kind around the three the agent reads.
type Rich struct {
	Before   []Inner
	Type     MetricAgentDataType
	Flag     bool
	Neg      int64
	Ratio    float64
	Cplx     complex128
	Blob     []byte
	Name     string
	Grid     [3]uint16
	Tags     map[string]int
	Any      interface{}
	Ptr      *Inner
	Value    string
	Trailing Inner
}
