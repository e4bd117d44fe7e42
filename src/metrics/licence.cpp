/*
 * Holds the program's licence notice as one constant text and hands out a reference to it. Each
 * component is given with its licence name, followed by either a link or the full terms, and the
 * text closes with paragraphs on the system libraries loaded at run time and on the program's own
 * components.
 */
#include "metrics/dbagent_options.h"

namespace qz::dbagent {

// Takes no input and returns the same string on every call. The reference stays valid until static
// objects are destroyed at program exit, so a caller can keep it without copying but must not use
// it from a destructor that runs later than that.
const std::string& LicenseNotice() {
  // Built on the first call, and the language guarantees that concurrent first calls build it only
  // once. Everything between the parentheses is output: tabs, line breaks and backslashes are kept
  // as typed, and a comment placed there would become part of the notice. The named delimiter lets
  // the text hold quotes and parentheses freely; only a closing parenthesis followed by the
  // delimiter and a quote ends it. The text starts with a line break, since the literal opens at
  // the end of this line.
  static const std::string text = R"licence(
The licenses of this program and of the open-source software included in it or linked with it follow.

GNU C++ Library and GCC run-time libraries (the tool chain's standard distribution): GNU General Public License version 3 with the GCC Runtime Library Exception version 3.1
	See https://www.gnu.org/licenses/gpl-3.0.html and https://www.gnu.org/licenses/gcc-exception-3.1.html

GNU C Library: GNU Lesser General Public License version 2.1 or later
	See https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html

libpcap: BSD 3-Clause License

	Copyright (C) 1993-2008 The Regents of the University of California.

	Redistribution and use in source and binary forms, with or without
	modification, are permitted provided that the following conditions
	are met:

	  1. Redistributions of source code must retain the above copyright
	     notice, this list of conditions and the following disclaimer.
	  2. Redistributions in binary form must reproduce the above copyright
	     notice, this list of conditions and the following disclaimer in
	     the documentation and/or other materials provided with the
	     distribution.
	  3. The names of the authors may not be used to endorse or promote
	     products derived from this software without specific prior
	     written permission.

	THIS SOFTWARE IS PROVIDED ``AS IS'' AND WITHOUT ANY EXPRESS OR
	IMPLIED WARRANTIES, INCLUDING, WITHOUT LIMITATION, THE IMPLIED
	WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE.

OpenSSL 3: Apache License 2.0
	See https://www.apache.org/licenses/LICENSE-2.0

zlib: zlib License

	Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler

	This software is provided 'as-is', without any express or implied
	warranty.  In no event will the authors be held liable for any damages
	arising from the use of this software.

	Permission is granted to anyone to use this software for any purpose,
	including commercial applications, and to alter it and redistribute it
	freely, subject to the following restrictions:

	1. The origin of this software must not be misrepresented; you must not
	   claim that you wrote the original software. If you use this software
	   in a product, an acknowledgment in the product documentation would be
	   appreciated but is not required.
	2. Altered source versions must be plainly marked as such, and must not be
	   misrepresented as being the original software.
	3. This notice may not be removed or altered from any source distribution.

RE2: BSD 3-Clause License

	Copyright (c) 2009 The RE2 Authors. All rights reserved.

	Redistribution and use in source and binary forms, with or without
	modification, are permitted provided that the following conditions are met:
	1. Redistributions of source code must retain the above copyright notice, this
	   list of conditions and the following disclaimer.
	2. Redistributions in binary form must reproduce the above copyright notice,
	   this list of conditions and the following disclaimer in the documentation
	   and/or other materials provided with the distribution.
	3. Neither the name of Google Inc. nor the names of its contributors may be
	   used to endorse or promote products derived from this software without
	   specific prior written permission.

	THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"
	AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE
	IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE
	DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT OWNER OR CONTRIBUTORS BE LIABLE
	FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
	DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR
	SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER
	CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY,
	OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE
	OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.

JSON for Modern C++ (nlohmann/json): MIT License

	Copyright (c) 2013-2022 Niels Lohmann

	Permission is hereby granted, free of charge, to any person obtaining a copy of
	this software and associated documentation files (the "Software"), to deal in
	the Software without restriction, including without limitation the rights to
	use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies
	of the Software, and to permit persons to whom the Software is furnished to do
	so, subject to the following conditions:

	The above copyright notice and this permission notice shall be included in all
	copies or substantial portions of the Software.

	THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
	IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
	FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
	AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
	LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
	OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
	SOFTWARE.

Boost (Beast, Asio and the Boost libraries they use): Boost Software License 1.0

	Boost Software License - Version 1.0 - August 17th, 2003

	Permission is hereby granted, free of charge, to any person or
	organization obtaining a copy of the software and accompanying
	documentation covered by this license (the "Software") to use,
	reproduce, display, distribute, execute, and transmit the
	Software, and to prepare derivative works of the Software, and
	to permit third-parties to whom the Software is furnished to do
	so, all subject to the following:

	The copyright notices in the Software and this entire statement,
	including the above license grant, this restriction and the
	following disclaimer, must be included in all copies of the
	Software, in whole or in part, and all derivative works of the
	Software, unless such copies or derivative works are solely in
	the form of machine-executable object code generated by a source
	language processor.

	THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND,
	EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES
	OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE, TITLE AND
	NON-INFRINGEMENT. IN NO EVENT SHALL THE COPYRIGHT HOLDERS OR
	ANYONE DISTRIBUTING THE SOFTWARE BE LIABLE FOR ANY DAMAGES OR
	OTHER LIABILITY, WHETHER IN CONTRACT, TORT OR OTHERWISE, ARISING
	FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR
	OTHER DEALINGS IN THE SOFTWARE.

The system libraries that libpcap loads at run time are distributed with the operating system under their own licenses.

All other components of this program are the property of Talmaris and are provided under the Talmaris terms of service, which govern the use of this program.)licence";
  // The text ends right after its last full stop with no line break, so a caller that prints more
  // behind it has to add one.
  return text;
}

}  // namespace qz::dbagent
