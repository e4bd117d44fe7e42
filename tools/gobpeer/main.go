// gobpeer plays the metrics agent's side of the record stream in tests.
//
//	gobpeer encode sample|data|rich   writes a fixed stream to standard output
//	gobpeer decode                    prints each QuerySample read from standard input as JSON
//	gobpeer listen -path P [flags]    serves connections one after another (see flags)
package main

import (
	"encoding/gob"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"

	"gobpeer/records"
)

// FixedSample has every field set; its Internal map holds one key so that Go's own encoding of
// it is deterministic.
func FixedSample() records.QuerySample {
	return records.QuerySample{
		Query:           0x8877665544332211,
		Database:        "ks1",
		User:            "alice",
		Origin:          "10.1.2.3:50123",
		ApplicationName: "app",
		Host:            123,
		Ts:              1709647629,
		Latency:         0.25,
		Text:            []byte("SELECT * FROM t WHERE id = 1\xff"),
		Truncated:       true,
		SampleError:     "Invalid query",
		SampleWarnings:  2,
		Plan:            `{"plan":1}`,
		FailedRules:     []*records.RuleResult{{Id: "r1", Message: "m1"}, {Message: "only message"}},
		ExplainError:    &records.ExplainError{Code: -7, CodeStr: "E7", Message: "no plan"},
		ConnectionId:    "c-42",
		Internal:        map[string][]byte{"k": []byte("v\x00w")},
		TextEmptyReason: "reason",
	}
}

func FixedData() []records.MetricAgentData {
	return []records.MetricAgentData{
		{Type: 1, Name: "version", Value: "4.1.3"},
		{},
		{Type: 255, Name: "", Value: "only value"},
		{Type: 0, Name: "name only"},
	}
}

func FixedRich() []records.Rich {
	return []records.Rich{
		{
			Before:   []records.Inner{{A: 1, B: []string{"x", "y"}}, {}},
			Type:     7,
			Flag:     true,
			Neg:      -129,
			Ratio:    17,
			Cplx:     complex(1.5, -2),
			Blob:     []byte{0, 1, 2},
			Name:     "rich",
			Grid:     [3]uint16{1, 0, 65535},
			Tags:     map[string]int{"a": 1},
			Any:      int64(99),
			Ptr:      &records.Inner{A: -1},
			Value:    "v",
			Trailing: records.Inner{B: []string{""}},
		},
		{Type: 3, Any: "text", Value: "second"},
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gobpeer:", err)
	os.Exit(1)
}

func encode(what string) {
	enc := gob.NewEncoder(os.Stdout)
	var err error
	switch what {
	case "sample":
		err = enc.Encode(FixedSample())
	case "data":
		for _, d := range FixedData() {
			if err = enc.Encode(d); err != nil {
				break
			}
		}
	case "rich":
		for _, d := range FixedRich() {
			if err = enc.Encode(d); err != nil {
				break
			}
		}
	default:
		err = fmt.Errorf("unknown stream %q", what)
	}
	if err != nil {
		fail(err)
	}
}

func printSample(prefix string, s *records.QuerySample) {
	b, err := json.Marshal(s)
	if err != nil {
		fail(err)
	}
	fmt.Printf("%s%s\n", prefix, b)
}

func decode() {
	dec := gob.NewDecoder(os.Stdin)
	for {
		var s records.QuerySample
		if err := dec.Decode(&s); err != nil {
			if err != io.EOF {
				fmt.Printf("error: %v\n", err)
			}
			return
		}
		printSample("", &s)
	}
}

func serve(n int, c net.Conn, send int, rich bool, file string, closeAfter int) {
	defer c.Close()
	fmt.Printf("conn %d\n", n)
	if file != "" {
		b, err := os.ReadFile(file)
		if err != nil {
			fail(err)
		}
		if _, err := c.Write(b); err != nil {
			fmt.Printf("write error %d: %v\n", n, err)
		}
	}
	enc := gob.NewEncoder(c)
	for i := 0; i < send; i++ {
		var err error
		if rich {
			r := FixedRich()[i%2]
			err = enc.Encode(r)
		} else {
			err = enc.Encode(records.MetricAgentData{Type: records.MetricAgentDataType(i % 3), Name: fmt.Sprintf("var%d", i), Value: fmt.Sprintf("v%d", i)})
		}
		if err != nil {
			fmt.Printf("write error %d: %v\n", n, err)
			return
		}
	}
	if closeAfter == 0 {
		fmt.Printf("closed %d\n", n)
		return
	}
	dec := gob.NewDecoder(c)
	for k := 0; closeAfter < 0 || k < closeAfter; k++ {
		var s records.QuerySample
		if err := dec.Decode(&s); err != nil {
			if err == io.EOF {
				fmt.Printf("eof %d\n", n)
			} else {
				fmt.Printf("error %d: %v\n", n, err)
			}
			return
		}
		printSample(fmt.Sprintf("sample %d ", n), &s)
	}
	fmt.Printf("closed %d\n", n)
}

func listen(args []string) {
	fs := flag.NewFlagSet("listen", flag.ExitOnError)
	path := fs.String("path", "", "socket path")
	send := fs.Int("send", 0, "MetricAgentData records to send on each connection")
	rich := fs.Bool("rich", false, "send Rich records instead")
	file := fs.String("send-file", "", "bytes to send on each connection first")
	closeAfter := fs.Int("close-after", -1, "close a connection after this many samples (0: at once, -1: never)")
	conns := fs.Int("conns", -1, "exit after serving this many connections")
	fs.Parse(args)
	os.Remove(*path)
	l, err := net.Listen("unix", *path)
	if err != nil {
		fail(err)
	}
	defer l.Close()
	fmt.Println("listening")
	for n := 1; *conns < 0 || n <= *conns; n++ {
		c, err := l.Accept()
		if err != nil {
			fail(err)
		}
		serve(n, c, *send, *rich, *file, *closeAfter)
	}
}

func main() {
	if len(os.Args) < 2 {
		fail(fmt.Errorf("usage: gobpeer encode|decode|listen"))
	}
	switch os.Args[1] {
	case "encode":
		if len(os.Args) < 3 {
			fail(fmt.Errorf("usage: gobpeer encode sample|data|rich"))
		}
		encode(os.Args[2])
	case "decode":
		decode()
	case "listen":
		listen(os.Args[2:])
	default:
		fail(fmt.Errorf("unknown command %q", os.Args[1]))
	}
}
